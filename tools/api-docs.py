"""Builds the API reference (HTML, with pdoc) from the installed package's
docstrings and type stubs, with every warning an error, then checks that
every public name of wicket and wicket.fsspec, and every public member of
their classes that the package defines, has an entry.

    python tools/api-docs.py OUT_DIR
"""

import re
import sys
import warnings
from pathlib import Path

MODULES = ["wicket", "wicket.fsspec", "wicket.pytest_plugin"]


def private(cls: type) -> bool:
    return cls.__module__.startswith("wicket") and (
        cls.__name__.startswith("_") or cls.__module__ not in MODULES)


def ours(cls: type, member: str) -> bool:
    """Whether the package, not a standard base class, defines member."""
    owner = next(c for c in cls.__mro__ if member in c.__dict__)
    return owner.__module__.startswith("wicket")


def adopt_inherited(module: object) -> None:
    """pdoc documents a member where it is defined, and names members of a
    private base only in a list: a public class takes them in as its own
    (in this process only), so they get full entries."""
    for name in getattr(module, "__all__"):
        cls = getattr(module, name)
        if not isinstance(cls, type):
            continue
        for base in cls.__mro__[1:]:
            if not private(base):
                continue
            for member, value in list(base.__dict__.items()):
                if not member.startswith("_") and all(member not in c.__dict__
                                                      for c in cls.__mro__[:cls.__mro__.index(base)]):
                    setattr(cls, member, value)


def main() -> int:
    out = Path(sys.argv[1])
    warnings.simplefilter("error")
    # The public classes say they are wicket's (__module__ = "wicket") while
    # their source is a private module, so pdoc cannot find the source line of
    # their attributes' annotations; it documents them all the same.
    warnings.filterwarnings("ignore", message=r"Cannot determine where wicket\.\w+\.\w+ is taken")
    import pdoc
    import pdoc.render

    import wicket
    import wicket.fsspec

    for module in (wicket, wicket.fsspec):
        adopt_inherited(module)
    # The compiled methods' signatures are Python functions made in one
    # module, their annotations texts naming the package's types; pdoc reads
    # them in that module's namespace, which is given those names here.
    import os
    import typing

    import wicket._signatures
    names = {name: getattr(wicket, name) for name in wicket.__all__}
    vars(wicket._signatures).update(names, os=os, typing=typing, wicket=wicket)
    # pdoc follows a wrapper's __wrapped__ for its docstring too; the object
    # there carries the signature only, so it is given the method's text.
    for module in (wicket, wicket.fsspec):
        for name in module.__all__:
            for value in vars(getattr(module, name)).values() if isinstance(
                    getattr(module, name), type) else ():
                inner = getattr(value, "__wrapped__", None)
                if inner is not None and getattr(value, "__doc__", None):
                    try:
                        inner.__doc__ = value.__doc__
                    except (AttributeError, TypeError):
                        pass
    pdoc.render.configure(docformat="restructuredtext", show_source=False)
    pdoc.pdoc(*MODULES, output_directory=out)
    pages = {name: (out / (name.replace(".", "/") + ".html")).read_text() for name in MODULES}

    def documented(name: str) -> bool:
        return any(re.search(r'id="%s"' % re.escape(name), page) for page in pages.values())

    missing = []
    count = 0
    for module in (wicket, wicket.fsspec):
        for name in module.__all__:
            value = getattr(module, name)
            members = [m for m in dir(value) if not m.startswith("_") and ours(value, m)
                       ] if isinstance(value, type) else []
            for entry in [name] + [name + "." + m for m in members
                                   if not issubclass(value, BaseException)]:
                count += 1
                if not documented(entry):
                    missing.append(module.__name__ + "." + entry)
    if missing:
        print("no reference entry for: " + ", ".join(missing), file=sys.stderr)
        return 1
    print(f"API reference: {count} public names and members in {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
