"""The Credentials record: its class, how __init__ binds its arguments, and
what it stores."""

import pytest

import skyrig
from call_tables import BINDING, ID, OK, SECRET, Name, count_message
from expected_lines import entry_names, traceback_entries

INIT_ENTRY = "skyrig.Credentials.__init__"
class Plain:
    """An object of another class, with an attribute dict."""


def check_init_entry(exc):
    """Exactly one entry of __init__, naming the module's source and globals;
    returns its position among all entries."""
    found = traceback_entries(exc)
    names = entry_names(exc)
    assert names.count(INIT_ENTRY) == 1, names
    index = names.index(INIT_ENTRY)
    frame = found[index].tb_frame
    assert frame.f_code.co_filename == "skyrig.cpp"
    assert frame.f_globals is vars(skyrig)
    return index, names


def test_class_is_a_plain_class_with_only_init():
    cls = skyrig.Credentials
    assert type(cls) is type
    assert cls.__bases__ == (object,)
    assert cls.__mro__ == (cls, object)
    # __module__, __qualname__ and __init__ come from the module; type() adds
    # __dict__, __weakref__ and __doc__ and keeps __qualname__ to itself.
    assert set(vars(cls)) == {"__module__", "__init__", "__dict__", "__weakref__", "__doc__"}
    assert vars(cls)["__module__"] == "skyrig"
    assert cls.__name__ == cls.__qualname__ == "Credentials"
    assert cls.__doc__ is None
    assert vars(cls)["__init__"].__qualname__ == "Credentials.__init__"
    for inherited in ("__repr__", "__eq__", "__hash__", "__setattr__", "__new__"):
        assert getattr(cls, inherited) is getattr(object, inherited), inherited
    record = cls("a", "b")
    assert repr(record).startswith("<skyrig.Credentials object at 0x")


@pytest.mark.parametrize("target", ["class-call", "init-on-plain-object"])
@pytest.mark.parametrize("args, kwargs, expected", BINDING)
def test_binding(target, args, kwargs, expected):
    # A class call passes the new instance first; calling __init__ through
    # the class with a plain object in front of the same arguments is alike.
    obj = Plain()
    if target == "class-call":
        func, leading = skyrig.Credentials, ()
    else:
        func, leading = skyrig.Credentials.__init__, (obj,)
    if isinstance(expected, tuple):
        if kwargs is None:
            result = func(*leading, *args)
        else:
            result = func(*leading, *args, **kwargs)
        holder = result if target == "class-call" else obj
        if target != "class-call":
            assert result is None
        assert list(vars(holder).items()) == [(ID, expected[0]), (SECRET, expected[1])]
        return
    with pytest.raises(TypeError) as caught:
        if kwargs is None:
            func(*leading, *args)
        else:
            func(*leading, *args, **kwargs)
    assert str(caught.value) == expected
    index, names = check_init_entry(caught.value)
    assert index == len(names) - 1, names
    assert vars(obj) == {}


def test_binding_error_assigns_nothing_to_the_new_instance():
    assigned = []

    class Recording(skyrig.Credentials):
        def __setattr__(self, name, value):
            assigned.append(name)
            object.__setattr__(self, name, value)

    for args, kwargs in [((), {}), (("A", "B"), {"zz": 1}), (("A", "B"), {ID: 1}), ((), {ID: 1})]:
        with pytest.raises(TypeError):
            Recording(*args, **kwargs)
    assert assigned == []
    Recording("A", "B")
    assert assigned == [ID, SECRET]


def test_init_through_the_class_binds_any_object_as_self():
    def function():
        pass

    targets = [Plain(), function, skyrig.Credentials("old", "old")]
    for target in targets:
        assert skyrig.Credentials.__init__(target, "A", "B") is None
        assert (target.aws_access_key_id, target.aws_secret_access_key) == OK
    by_keyword = Plain()
    assert skyrig.Credentials.__init__(self=by_keyword, **{ID: "A", SECRET: "B"}) is None
    assert vars(by_keyword) == {ID: "A", SECRET: "B"}
    # Without self the count names position 0.
    with pytest.raises(TypeError) as caught:
        skyrig.Credentials.__init__(**{ID: "A", SECRET: "B"})
    assert str(caught.value) == count_message(0)


class Marker:
    pass


@pytest.mark.parametrize(
    "first, second",
    [(None, None), ("", ""), (0, 1.5), (Marker(), [1]), (b"AK\x00", Name(" s ")), ("  x\n", "=")],
    ids=["none", "empty", "numbers", "objects", "bytes-and-str-subclass", "untrimmed"],
)
def test_values_are_stored_unchanged(first, second):
    record = skyrig.Credentials(first, second)
    assert record.aws_access_key_id is first
    assert record.aws_secret_access_key is second
    # Ordinary instance attributes: reassigned and deleted like any other.
    record.aws_access_key_id = "other"
    del record.aws_secret_access_key
    assert vars(record) == {ID: "other"}


def test_records_of_the_same_values_are_distinct_and_unequal():
    first, second = skyrig.Credentials("A", "B"), skyrig.Credentials("A", "B")
    assert first is not second
    assert first != second
    assert not first == second
    assert first == first


class Refused(Exception):
    pass


def refusing_setattr(refused_name, attempts, error):
    def __setattr__(self, name, value):
        attempts.append(name)
        if name == refused_name:
            raise error
        object.__setattr__(self, name, value)

    return __setattr__


@pytest.mark.parametrize("target", ["subclass", "plain-object"])
@pytest.mark.parametrize(
    "refused, tried, kept",
    [(ID, [ID], {}), (SECRET, [ID, SECRET], {ID: "A"})],
    ids=["first-assignment", "second-assignment"],
)
def test_failing_assignment_stops_init(target, refused, tried, kept):
    attempts = []
    error = Refused("no")
    setattr_ = refusing_setattr(refused, attempts, error)
    holder = []
    if target == "subclass":

        class Guarded(skyrig.Credentials):
            def __new__(cls, *args):
                instance = object.__new__(cls)
                holder.append(instance)
                return instance

            __setattr__ = setattr_

        call = lambda: Guarded("A", "B")  # noqa: E731
    else:

        class Guarded:
            __setattr__ = setattr_

        holder.append(Guarded())
        call = lambda: skyrig.Credentials.__init__(holder[0], "A", "B")  # noqa: E731
    with pytest.raises(Refused) as caught:
        call()
    assert caught.value is error
    assert attempts == tried
    assert vars(holder[0]) == kept
    # The assignment's own frame comes after __init__'s entry.
    index, names = check_init_entry(caught.value)
    assert names[index + 1:] == ["__setattr__"]


def test_assignment_on_an_object_without_attribute_dict_propagates():
    with pytest.raises(AttributeError) as caught:
        skyrig.Credentials.__init__(object(), "A", "B")
    assert ID in str(caught.value)
    index, names = check_init_entry(caught.value)
    assert index == len(names) - 1
