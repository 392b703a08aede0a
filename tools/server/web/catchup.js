// The live player's catch-up as pure functions: how far behind the newest
// media to play, and what to do about the distance now. No DOM here, so
// that the decisions are tested on their own (catchup_test.mjs beside the
// page's browser test).
//
// Publishers send in bursts: FFmpeg's muxer packs some 0.2 to 0.4 s of AAC
// into one PES packet (at 64 kbit/s about 0.37 s), and the page can play
// only where both tracks are. So the end of the media both tracks cover
// moves in steps as long as the longer track's burst, and a play position
// closer to it than one step runs dry before the next arrives. The page
// measures those steps and aims just behind the largest recent one.

export const Defaults = Object.freeze({
  // Behind the largest recent step, for the steps' jitter and the browser's
  // own need for media ahead of the position: Chromium was seen waiting
  // with 0.14 s and 0.18 s ahead, so just before the next step (when the
  // distance is at its least) the margin is all that is ahead.
  marginSeconds: 0.2,
  // Never aimed closer or further than this, whatever was measured.
  minTargetSeconds: 0.25,
  maxTargetSeconds: 1.2,
  // A step longer than this is not a burst: the group arriving at the
  // start, or a range that grew after a seek.
  maxStepSeconds: 1.0,
  // Steps this old no longer count, so the aim follows the stream.
  windowMs: 6000,
  // A step is fresh for this long (the page looks every 25 ms).
  freshStepMs: 80,
  // The burst is known once the edge has been watched this long.
  observeMs: 900,
  // Seeking mode. In the first StartupMs after the first frame (while the
  // group is still arriving) a gap over the target by StartupSlackSeconds
  // is closed by a jump to the target: a gap left there stays for the
  // whole of playback, since the stream comes in real time. A jump is not
  // free: the browser decodes from the key frame to the new position, and
  // the picture stands still for some 0.1 s meanwhile, which comes back as
  // distance behind. So a smaller gap than the slack is not jumped (each
  // jump would leave one of its own) but trimmed: whenever the distance
  // behind the edge's latest step is over the target by TrimAboveSeconds,
  // playback runs at DriftRate until it is back. Later only a gap past
  // ReseekAbove jumps (after a stall or a hidden tab).
  startupMs: 2500,
  // While the burst is not known yet, playback runs a little slow, so that
  // a young group (less than a burst ahead of its key frame) does not run
  // dry before the next burst.
  slowStartRate: 0.85,
  startupSlackSeconds: 0.15,
  reseekAboveSeconds: 1.5,
  trimAboveSeconds: 0.02,
  driftRate: 1.1,
  // Rate mode: the fastest playback used to catch up.
  maxRate: 2.0,
  // Both modes return to normal speed this close above the target.
  settleAboveSeconds: 0.05,
});

// A fresh record of the edge's steps.
export function newEdgeWatch() {
  return { since: null, lastEnd: null, steps: [] };
}

// Notes the end of the media both tracks cover at `nowMs`; returns the new
// record (the old one is left as it was).
export function noteEdge(watch, end, nowMs, settings = Defaults) {
  const since = watch.since === null ? nowMs : watch.since;
  const steps = watch.steps.filter((step) => nowMs - step.at <= settings.windowMs);
  if (watch.lastEnd !== null && end > watch.lastEnd) {
    const size = end - watch.lastEnd;
    if (size <= settings.maxStepSeconds) steps.push({ at: nowMs, size });
  }
  return { since, lastEnd: end, steps };
}

// The largest recent step in seconds, or null while the edge has not been
// watched long enough to tell.
export function burstSeconds(watch, nowMs, settings = Defaults) {
  if (watch.since === null || nowMs - watch.since < settings.observeMs) return null;
  let largest = 0;
  for (const step of watch.steps) {
    if (nowMs - step.at <= settings.windowMs) largest = Math.max(largest, step.size);
  }
  return largest;
}

// Whether the edge has just made a step of a burst's size: the moment the
// distance behind it is at its largest, and the one moment a jump to the
// target leaves a whole burst of media ahead until the next step.
export function justStepped(watch, nowMs, burst, settings = Defaults) {
  const last = watch.steps[watch.steps.length - 1];
  return burst !== null && last !== undefined && nowMs - last.at <= settings.freshStepMs &&
    last.size >= burst / 2;
}

// How far behind the edge to play for a burst (null: not known yet, the
// most cautious aim then).
export function targetLatency(burst, settings = Defaults) {
  if (burst === null) return settings.maxTargetSeconds;
  return Math.min(settings.maxTargetSeconds,
    Math.max(settings.minTargetSeconds, burst + settings.marginSeconds));
}

// Seconds since the edge's latest step, or null before it has made one.
export function sinceStepSeconds(watch, nowMs) {
  const last = watch.steps[watch.steps.length - 1];
  return last === undefined ? null : Math.max(0, nowMs - last.at) / 1000;
}

// What to do now. `view`: mode ('seek', 'rate' or 'none'), position, the
// buffered range that holds it or follows it (rangeStart, rangeEnd),
// msSinceFirstFrame, burst (burstSeconds), stepped (justStepped),
// sinceStep (sinceStepSeconds) and rate (the playback rate).
// Returns { seekTo: a position or null, rate }.
export function decideCatchUp(view, settings = Defaults) {
  const { mode, position, rangeStart, rangeEnd, msSinceFirstFrame, burst, stepped } = view;
  const keep = { seekTo: null, rate: view.rate };
  if (mode === 'none') return keep;
  const target = targetLatency(burst, settings);
  // Never aim before the media both tracks cover: the browser would wait
  // there for data that is not coming.
  const aim = Math.max(rangeStart, rangeEnd - target);
  if (position < rangeStart) {
    // The picture shown is before the playable media: step there now, in
    // every mode, rather than stall until the player notices.
    return { seekTo: mode === 'seek' ? aim : rangeStart, rate: 1.0 };
  }
  const latency = rangeEnd - position;
  const settled = latency < target + settings.settleAboveSeconds;
  if (mode === 'rate') {
    if (settled) return { seekTo: null, rate: 1.0 };
    // Proportional: a second behind is covered at double speed, the last
    // tenths gently, so the picture never lurches.
    const rate = Math.min(settings.maxRate, 1.0 + (latency - target));
    return { seekTo: null, rate: Math.max(rate, settings.driftRate) };
  }
  const startingUp = msSinceFirstFrame < settings.startupMs;
  // Until the burst is known a jump could land too close: play on.
  if (startingUp && burst === null) return { seekTo: null, rate: settings.slowStartRate };
  // Starting up, jump only right after a step: between steps the edge is
  // stale by up to a burst, and a jump then would land a burst further
  // behind.
  const jump = startingUp ? stepped && latency > target + settings.startupSlackSeconds
    : latency > settings.reseekAboveSeconds;
  if (jump) return { seekTo: aim, rate: 1.0 };
  return { seekTo: null, rate: trimRate(view, latency, target, settings) };
}

// The rate that plays away a gap too small to jump. The distance behind
// falls between the edge's steps by itself, so it is judged as it was at
// the latest step: the distance now plus the media played since.
function trimRate(view, latency, target, settings) {
  if (view.sinceStep === null || view.sinceStep === undefined) return view.rate;
  const atStep = latency + view.sinceStep * view.rate;
  if (atStep > target + settings.trimAboveSeconds) return settings.driftRate;
  return atStep <= target ? 1.0 : view.rate;
}
