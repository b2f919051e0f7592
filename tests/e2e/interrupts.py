"""Starting a child that a test interrupts as a terminal would."""

from __future__ import annotations

import signal


def default_interrupts() -> None:
    """In the child before it starts: Ctrl-C and Ctrl-\\ take their default
    action. A shell that finds them ignored (as they are in a command started
    in the background of a non-interactive shell) can neither trap nor reset
    them, and would run on through the signal under test."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGQUIT, signal.SIG_DFL)
