"""Two real threads against each other: one copying, one releasing."""
import sys
import threading


def race(copy, release, refusals, rounds=40):
    """Runs `copy()` and `release()` `rounds` times each on two threads, with the
    interpreter switching threads as often as it can.  A ValueError of `copy`
    whose text holds one of `refusals` is an expected answer; any other
    exception of either thread is returned, in the order they came."""
    failures = []

    def copier():
        try:
            for _ in range(rounds):
                try:
                    copy()
                except ValueError as e:
                    if not any(text in str(e) for text in refusals):
                        raise
        except BaseException as e:  # reported to the test's own thread
            failures.append(e)

    def releaser():
        try:
            for _ in range(rounds):
                release()
        except BaseException as e:
            failures.append(e)

    before = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        threads = [threading.Thread(target=copier), threading.Thread(target=releaser)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(before)
    return failures
