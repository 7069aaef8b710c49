"""The type stub names what the module has, and documents all of it as the
module does."""

import ast
import os

import zinto

STUB = os.path.join(os.path.dirname(zinto.__file__), "zinto.pyi")


def stub_names():
    """Top-level names, and per class the names it defines."""
    tree = ast.parse(open(STUB).read())
    names, members = set(), {}
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        if isinstance(node, ast.ClassDef):
            members[node.name] = {n.name for n in node.body if isinstance(n, ast.FunctionDef)} | {
                n.target.id for n in node.body if isinstance(n, ast.AnnAssign)}
    return names, members


def public(names):
    return {n for n in names if not n.startswith("_")}


def test_the_stub_lies_beside_the_module_and_names_what_it_has():
    names, members = stub_names()
    assert names == public(dir(zinto)) - {"Image"}
    for cls in ("Document", "Layer"):
        assert members[cls] == public(vars(getattr(zinto, cls))), cls
    assert members["Rect"] == set(zinto.Rect._fields)


def test_everything_has_a_docstring():
    assert zinto.__doc__
    for name in public(dir(zinto)):
        thing = getattr(zinto, name)
        assert getattr(thing, "__doc__", None), name
        if isinstance(thing, type) and name != "Rect":
            for member in public(vars(thing)):
                assert getattr(thing, member).__doc__, "%s.%s" % (name, member)
