#!/usr/bin/env python3
"""No thread of the program outlives its main one, and a close does not wait
for the network: the program lists, as it ends, the threads still running
beside its main one (real_page checks that list at every stop), after a plain
start and close, after a close while its update check waits on a feed that
does not answer, and after a close while a join waits for the inviter's
answer. Each of those closes ends the program well within the wait it cuts.

Run by tests/window/run.sh inside a private session bus with DISPLAY set.
    exit_threads_test.py <build-dir>
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import members as mb  # noqa: E402
import real_page as rp  # noqa: E402

check = rp.check
# Below the update check's 30 s without a byte and the joiner's 35 s wait for
# its answer: a close that waited for either would take longer.
CLOSE_LIMIT_S = 20
CODE = "K7MN2PQR"


def timed_stop(page, what):
    t0 = time.monotonic()
    page.stop()
    took = time.monotonic() - t0
    print(f"{what}: the close took {took:.1f} s")
    return took


def join_posts(relay):
    return sum(1 for line in relay.requests() if line.startswith("POST /outbox"))


def scenario(page, feed):
    page.start()
    timed_stop(page, "a plain start")

    page.start()
    check("the update check waits on the feed", rp.wait_for(lambda: feed.held() > 0, 30) is not None)
    took = timed_stop(page, "the update check held")
    check(f"a close during the update check ends the program within {CLOSE_LIMIT_S} s", took < CLOSE_LIMIT_S,
          f"{took:.1f} s")
    # The next start's check is answered at once.
    feed.release.set()

    relay = rp.Relay(args=("--log",))
    try:
        mb.open_join_screen(page, relay)
        posts = join_posts(relay)
        page.dispatch("SubmitJoinByCodeNamed", {"code": CODE, "nickname": "Bea"})
        # Its request is posted: what is left is the wait for the answer.
        check("the join waits for its answer",
              rp.wait_for(lambda: join_posts(relay) > posts and page.state()["join_in_progress"], 20) is not None)
        took = timed_stop(page, "a join waiting")
        check(f"a close while a join waits ends the program within {CLOSE_LIMIT_S} s", took < CLOSE_LIMIT_S,
              f"{took:.1f} s")
    finally:
        relay.close()


def main():
    t0 = time.monotonic()
    page = feed = None
    try:
        work = os.path.join(rp.OUT_DIR, "exit-threads")
        os.makedirs(work, exist_ok=True)
        feed = rp.HeldFeed(work)
        page = rp.RealPage(name="exit-threads", extra_env={
            "TALVIR_TEST_UPDATE_FEED": feed.base, "TALVIR_TEST_UPDATE_FIRST_CHECK_MS": "0",
            "SSL_CERT_FILE": feed.cert})
        scenario(page, feed)
    except Exception as e:  # noqa: BLE001 - report and fail
        rp.scenario_failed("exit_threads", e, [page])
    finally:
        rp.close_all(page, feed)
    return rp.finish("exit_threads", t0)


if __name__ == "__main__":
    sys.exit(main())
