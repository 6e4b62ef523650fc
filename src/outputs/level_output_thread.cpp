/*
 * Runs one loop that waits on the feed for a frame, then sends it, repeats the last levels or ends
 * the stream. The stream's state lives in Execute's locals and needs no lock; the counters are
 * atomic because other threads read them.
 */
#include "level_output_thread.h"

#include <algorithm>

LevelOutputThread::LevelOutputThread(std::shared_ptr<LevelFeed> feed, int quickRepeats, std::function<bool()> dmxGone)
    : TThread(true), feed_(std::move(feed)), keepAlive_(quickRepeats), dmxGone_(std::move(dmxGone))
{
}

void LevelOutputThread::counted(bool sent)
{
    (sent ? packetsSent_ : sendFailures_).fetch_add(1, std::memory_order_relaxed);
}

void LevelOutputThread::Execute()
{
    LevelFeed::Levels levels{};
    bool streaming = false;  // levels went out and the stream has not ended
    bool gone = false;  // the DMX interface is gone, since goneSince
    Clock::time_point goneSince{};
    while (!Terminated()) {
        auto wake = Clock::now() + kStopLatency;
        // The due time exists here: streaming turns true only after keepAlive_.sent(). With a
        // repeat 900 ms off, the 100 ms stop limit wins until the last stretch.
        if (streaming) wake = std::min(wake, *keepAlive_.due());
        const bool fresh = feed_->take(levels, wake);
        if (Terminated()) break;
        const auto now = Clock::now();
        if (fresh) {
            counted(sendLevels(levels));
            keepAlive_.sent(now, true);
            streaming = true;
            gone = false;
            continue;
        }
        if (!streaming) continue;
        if (now >= *keepAlive_.due()) {
            counted(sendLevels(levels));
            keepAlive_.sent(now, false);
        }
        if (dmxGone_ && dmxGone_()) {
            if (!gone) goneSince = now;
            gone = true;
            if (now - goneSince >= kGoneForGood) {
                endStream(levels);
                streaming = false;
            }
        } else {
            gone = false;
        }
    }
    // A stream already ended by a missing interface is not ended twice.
    if (streaming) endStream(levels);
}
