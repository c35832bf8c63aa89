"""python -m quazel PATTERN [FILE...]: print the lines that match, like grep -P.

The command lives in quazel._grep; `quazel --help` lists its options.
Exit status: 0 when a line was selected, 1 when none was, 2 on an error (as grep).
"""

from quazel._grep import main

if __name__ == "__main__":
    raise SystemExit(main())
