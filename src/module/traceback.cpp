#include "module/traceback.h"

#include <frameobject.h>

namespace skyrig {

namespace {

// The build may set another slot count, for testing what happens when every
// slot is taken.
#ifndef SKYRIG_TRACEBACK_CODE_SLOTS
#define SKYRIG_TRACEBACK_CODE_SLOTS 64
#endif

// From 3.11 on, PyFrame_New makes a frame that links to no other, so one that
// never runs can stand for every entry of its statement.  Before that, a new
// frame links to the frame running when it is made: a kept one would show a
// stale stack and keep that frame and its locals alive, so each entry gets a
// new frame there.
constexpr bool kFramesAreKept = PY_VERSION_HEX >= 0x030B0000;

// What an entry is made from, kept per function and line: making a code
// object and a frame costs more than the rest of an except block, and the
// same few statements fail again and again.  Function names are string
// literals, so their addresses tell them apart.  A kept frame serves the
// entries whose globals are its own; entries with other globals (a module
// initialised again) get a new frame, which then takes the slot, so a slot
// keeps no more than one namespace alive.  Past the last slot, entries are
// made afresh.
class EntryFrames {
public:
    Ref get(const char* function, int line, Handle globals) {
        for (std::size_t i = 0; i < used_; ++i) {
            Slot& slot = slots_[i];
            if (slot.function == function && slot.line == line) {
                if (slot.frame && slot.globals.get() == globals.get()) {
                    return Ref::borrow(slot.frame);
                }
                Ref frame = new_frame(slot.code, globals);
                if (frame) keep(slot, frame, globals);
                return frame;
            }
        }
        Ref code =
            Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(kSourceFile, function, line)));
        if (!code) return {};
        Ref frame = new_frame(code, globals);
        // Python code run meanwhile may have filled a slot for the same
        // entry; a second one for it is harmless.
        if (frame && used_ < kSlots) {
            Slot& slot = slots_[used_++];
            slot.function = function;
            slot.line = line;
            slot.code.set(code);
            keep(slot, frame, globals);
        }
        return frame;
    }

    void forget_frames() noexcept {
        keeping_frames_ = false;
        for (std::size_t i = 0; i < used_; ++i) {
            slots_[i].frame.clear();
            slots_[i].globals.clear();
        }
    }

private:
    struct Slot {
        const char* function = nullptr;
        int line = 0;
        ProcessRef code;
        ProcessRef frame;    // empty where frames are not kept
        ProcessRef globals;  // the kept frame's
    };

    static Ref new_frame(Handle code, Handle globals) {
        return Ref::steal(reinterpret_cast<PyObject*>(
            PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()),
                        globals.get(), nullptr)));
    }

    void keep(Slot& slot, Handle frame, Handle globals) noexcept {
        if (!kFramesAreKept || !keeping_frames_) return;
        slot.frame.set(Ref::borrow(frame));
        slot.globals.set(Ref::borrow(globals));
    }

    static constexpr std::size_t kSlots = SKYRIG_TRACEBACK_CODE_SLOTS;
    static_assert(kSlots > 0, "the traceback code cache needs a slot");
    Slot slots_[kSlots];
    std::size_t used_ = 0;
    bool keeping_frames_ = true;
};

// Process-lifetime state (see process.h).
EntryFrames entry_frames;

// The frame of an entry, or empty with no error set.
Ref entry_frame(const char* function, int line, Handle globals) noexcept {
    Ref frame = entry_frames.get(function, line, globals);
    if (!frame) PyErr_Clear();
    return frame;
}

}  // namespace

void forget_entry_frames() noexcept {
    entry_frames.forget_frames();
}

void add_traceback_entry(const char* function, int line, Handle globals) noexcept {
    // Making the code object and frame may run Python code (the file system
    // codec), which must not see the exception being raised.
    PendingError raised = PendingError::take();
    Ref frame = entry_frame(function, line, globals);
    raised.restore();
    if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

void add_traceback_entry(PendingError& held, const char* function, int line,
                         Handle globals) noexcept {
    Ref frame = entry_frame(function, line, globals);
    if (!frame) return;
    held.restore();
    PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
    held = PendingError::take();
}

}  // namespace skyrig
