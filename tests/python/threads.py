"""Running a test's work on several threads at once."""

import threading


def run_concurrently(work, args):
    """Calls work(arg) for each of args, each on a thread of its own, all at
    once; returns when all have ended and raises the first error any of them
    raised."""
    errors = []

    def run(arg):
        try:
            work(arg)
        except BaseException as e:  # noqa: BLE001 - handed to the calling thread
            errors.append(e)

    threads = [threading.Thread(target=run, args=(arg,)) for arg in args]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
