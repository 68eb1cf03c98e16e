"""python -m yalm: the command line (see yalm.cli)."""

import sys

from .cli import main

sys.exit(main())
