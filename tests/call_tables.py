"""The calls of the module's functions and of Credentials that bind their
arguments in every way, right and wrong, with what each must give: one table
each, for the tests of binding and for the leak checks of its failures."""

import pytest

NO_KEYWORDS = "%s() takes no keyword arguments"
NO_ARGUMENTS = "%s() takes no arguments (%d given)"
ONE_ARGUMENT = "create_instance() takes exactly one argument (%d given)"

BAD_CALLS = [
    ("main", (1,), {}, NO_ARGUMENTS % ("main", 1)),
    ("main", (1, 2, 3), {}, NO_ARGUMENTS % ("main", 3)),
    ("main", (), {"x": 1}, NO_KEYWORDS % "main"),
    ("main", (1,), {"x": 1}, NO_KEYWORDS % "main"),
    ("read_credentials_file", (None,), {}, NO_ARGUMENTS % ("read_credentials_file", 1)),
    ("read_credentials_file", ("rootkey.csv", 2), {}, NO_ARGUMENTS % ("read_credentials_file", 2)),
    ("read_credentials_file", (), {"path": "x"}, NO_KEYWORDS % "read_credentials_file"),
    ("read_credentials_file", (1,), {"path": 1}, NO_KEYWORDS % "read_credentials_file"),
    ("read_credentials_file", (1, 2), {"x": 1}, NO_KEYWORDS % "read_credentials_file"),
    ("create_instance", (), {}, ONE_ARGUMENT % 0),
    ("create_instance", (1, 2), {}, ONE_ARGUMENT % 2),
    ("create_instance", (), {"credentials": 1}, NO_KEYWORDS % "create_instance"),
    ("create_instance", (1,), {"x": 1}, NO_KEYWORDS % "create_instance"),
    ("create_instance", (), {"x": 1, "y": 2}, NO_KEYWORDS % "create_instance"),
    # Non-str keys never reach the function: the interpreter refuses them
    # while turning the mapping into a fast call.
    pytest.param("main", (), {1: 2}, "keywords must be strings", id="main-non-str-keyword"),
]


# --- Credentials.__init__ --------------------------------------------------

ID = "aws_access_key_id"
SECRET = "aws_secret_access_key"


def count_message(given):
    return "__init__() takes exactly 3 positional arguments (%d given)" % given


def multiple(key):
    return "__init__() got multiple values for keyword argument '%s'" % key


def unexpected(key):
    return "__init__() got an unexpected keyword argument '%s'" % key


NOT_STR = "__init__() keywords must be strings"


class Name(str):
    """A str subclass: matches a parameter by its characters."""


OK = ("A", "B")

# (positional arguments after the instance, keywords) -> the two attributes,
# or the TypeError message.
BINDING = [
    pytest.param(("A", "B"), None, OK, id="two-positional"),
    pytest.param((), {ID: "A", SECRET: "B"}, OK, id="keywords"),
    pytest.param((), {SECRET: "B", ID: "A"}, OK, id="keywords-reversed"),
    pytest.param(("A",), {SECRET: "B"}, OK, id="positional-then-keyword"),
    pytest.param(("A", "B"), {}, OK, id="two-positional-empty-mapping"),
    pytest.param((), None, count_message(1), id="none"),
    pytest.param((), {}, count_message(1), id="empty-mapping"),
    pytest.param(("A",), None, count_message(2), id="one"),
    pytest.param(("A",), {}, count_message(2), id="one-empty-mapping"),
    pytest.param(("A", "B", "C"), None, count_message(4), id="three"),
    pytest.param(("A", "B", "C", "D"), {}, count_message(5), id="four-empty-mapping"),
    # Too many positional values are reported before any keyword is looked at.
    pytest.param(("A", "B", "C"), {"zz": 1}, count_message(4), id="three-and-unexpected"),
    # With keywords the number is the position of the first missing parameter.
    pytest.param((), {SECRET: "B"}, count_message(1), id="only-secret"),
    pytest.param((), {ID: "A"}, count_message(2), id="only-id"),
    pytest.param(("A",), {ID: "X"}, count_message(2), id="one-and-id"),
    # A missing parameter is reported before any leftover keyword.
    pytest.param((), {"zz": 1}, count_message(1), id="only-unexpected"),
    pytest.param(("A",), {"zz": 1}, count_message(2), id="one-and-unexpected"),
    pytest.param((), {1: 2}, count_message(1), id="only-non-str"),
    pytest.param(("A", "B"), {ID: "X"}, multiple(ID), id="two-and-id"),
    pytest.param(("A", "B"), {SECRET: "X"}, multiple(SECRET), id="two-and-secret"),
    pytest.param(("A", "B"), {"self": 1}, multiple("self"), id="two-and-self"),
    pytest.param((), {ID: "A", SECRET: "B", "self": 1}, multiple("self"), id="keywords-and-self"),
    pytest.param(("A", "B"), {"region": 1}, unexpected("region"), id="two-and-unexpected"),
    pytest.param(
        (), {ID: "A", SECRET: "B", "region": 1}, unexpected("region"), id="keywords-and-unexpected"
    ),
    pytest.param(("A", "B"), {1: 2}, NOT_STR, id="two-and-non-str"),
    pytest.param((), {ID: "A", SECRET: "B", (): 2}, NOT_STR, id="keywords-and-non-str"),
    # Leftover keywords are examined in the mapping's order; the first wrong
    # one decides.
    pytest.param((), {1: 2, ID: "A", SECRET: "B", "zz": 1}, NOT_STR, id="non-str-first"),
    pytest.param((), {"zz": 1, ID: "A", SECRET: "B", 1: 2}, unexpected("zz"), id="unexpected-first"),
    pytest.param(("A", "B"), {ID: 1, "zz": 2}, multiple(ID), id="multiple-first"),
    pytest.param(("A", "B"), {"zz": 2, ID: 1}, unexpected("zz"), id="multiple-second"),
    # Keys match by their characters, whatever their type or identity.
    pytest.param((), {Name(ID): "A", Name(SECRET): "B"}, OK, id="str-subclass-keys"),
    pytest.param(("A",), {Name(SECRET): "B", "": 1}, unexpected(""), id="str-subclass-then-empty"),
    pytest.param(("A", "B"), {Name(ID): 1}, multiple(ID), id="str-subclass-multiple"),
    pytest.param(
        (), {"".join(["aws_access_", "key_id"]): "A", SECRET: "B"}, OK, id="equal-not-identical"
    ),
    # The key is reported in full.
    pytest.param(("A", "B"), {"k" * 300: 1}, unexpected("k" * 300), id="long-key"),
    pytest.param(("A", "B"), {"ключ": 1}, unexpected("ключ"), id="non-ascii-key"),
]
