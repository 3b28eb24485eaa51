"""``python -m wicket``: the same as the ``wicket`` command."""

import sys

from wicket.cli import main

if __name__ == "__main__":
    sys.exit(main())
