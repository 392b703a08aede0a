// The page's stall count. A stall is a wait for data that playback came
// out of, or that has lasted a second: the last wait of a stream that is
// ending is not one, nor is a wait during the catch-up's own seek (its
// freeze shows in maxFrameGapMs) or one before the first frame.
const StallSeconds = 1;

// Counts the stalls of `video` into stats.stalls while counting() says a
// wait would be one. Returns check(): called now and then, it counts a
// wait that has lasted a second without playback coming out of it.
export function countStalls(video, stats, counting) {
  let waitingSince = null;
  const check = (resumed) => {
    if (waitingSince === null) return;
    if (!counting()) {
      waitingSince = null;
    } else if (resumed || performance.now() - waitingSince > StallSeconds * 1000) {
      stats.stalls += 1;
      waitingSince = null;
    }
  };
  video.addEventListener('waiting', () => {
    if (counting() && !video.seeking && waitingSince === null) waitingSince = performance.now();
  });
  video.addEventListener('playing', () => check(true));
  return () => check(false);
}
