"""Builds the API reference (HTML, with pdoc) from the installed package's
docstrings and type stubs, with every warning an error, then checks that
every public name of wicket and wicket.fsspec has an entry.

    python tools/api-docs.py OUT_DIR
"""

import re
import sys
import warnings
from pathlib import Path

MODULES = ["wicket", "wicket.fsspec", "wicket.pytest_plugin"]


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

    pdoc.render.configure(docformat="restructuredtext", show_source=False)
    pdoc.pdoc(*MODULES, output_directory=out)
    missing = []
    for module in (wicket, wicket.fsspec):
        page = (out / (module.__name__.replace(".", "/") + ".html")).read_text()
        for name in module.__all__:
            if not re.search(r'id="%s"' % re.escape(name), page):
                missing.append(module.__name__ + "." + name)
    if missing:
        print("no reference entry for: " + ", ".join(missing), file=sys.stderr)
        return 1
    count = sum(len(m.__all__) for m in (wicket, wicket.fsspec))
    print(f"API reference: {count} public names in {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
