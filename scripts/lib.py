"""Python helpers shared by the test scripts (imported, never run), beside lib.sh."""

import time


def wait_until(seconds, done, every=0.1):
    """Calls done() until it is true, every `every` seconds; False once `seconds` have passed
    without. done() runs at least once, and once more at the end, however long each call takes."""
    end = time.monotonic() + seconds
    while not done():
        if time.monotonic() >= end:
            return False
        time.sleep(every)
    return True
