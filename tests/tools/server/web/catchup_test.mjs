// The page's catch-up decisions without a browser: node --test catchup_test.mjs
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  Defaults, burstSeconds, decideCatchUp, justStepped, newEdgeWatch, noteEdge, sinceStepSeconds,
  targetLatency,
} from '../../../../tools/server/web/catchup.js';

const near = (actual, expected, what) =>
  assert.ok(Math.abs(actual - expected) < 1e-9, `${what}: ${actual} is not ${expected}`);

test('the burst is the largest recent step of the edge, once watched long enough', () => {
  let watch = newEdgeWatch();
  // The group arrives at once (a step of 1.6 s), then video frames of
  // 0.04 s and an audio burst of 0.37 s move the edge both tracks cover.
  const edges = [[0, 1.6], [40, 1.64], [80, 1.68], [400, 2.05], [440, 2.09], [800, 2.46]];
  for (const [at, end] of edges) watch = noteEdge(watch, end, at);
  assert.equal(burstSeconds(watch, 800), null, 'not watched long enough');
  near(burstSeconds(watch, 1000), 0.37, 'the audio burst, not the group');
  // Steps out of the window no longer count.
  watch = noteEdge(watch, 2.5, 7000);
  near(burstSeconds(watch, 7000), 0.04, 'after the window');
  // An edge that falls back (a range cleaned up) is no step.
  watch = noteEdge(watch, 2.0, 7100);
  near(burstSeconds(watch, 7100), 0.04, 'after a fall');
});

test('a step is fresh just after it, and only if it is a burst', () => {
  let watch = newEdgeWatch();
  for (const [at, end] of [[0, 1.0], [400, 1.37], [440, 1.41]]) watch = noteEdge(watch, end, at);
  assert.equal(justStepped(watch, 440, 0.37), false, 'a video frame is no burst');
  watch = noteEdge(watch, 1.78, 800);
  assert.equal(justStepped(watch, 820, 0.37), true, 'just after the burst');
  assert.equal(justStepped(watch, 950, 0.37), false, 'a while after it');
  assert.equal(justStepped(watch, 820, null), false, 'without a burst known');
});

test('the target sits just behind the burst, within its bounds', () => {
  const cases = [
    [null, Defaults.maxTargetSeconds],
    [0.37, 0.37 + Defaults.marginSeconds],
    [0.02, Defaults.minTargetSeconds],
    [3.0, Defaults.maxTargetSeconds],
  ];
  for (const [burst, expected] of cases) near(targetLatency(burst), expected, `burst ${burst}`);
});

const target37 = 0.37 + Defaults.marginSeconds;
const view = (fields) => ({
  mode: 'seek', position: 10, rangeStart: 0, rangeEnd: 10.3, msSinceFirstFrame: 5000,
  burst: 0.37, stepped: true, sinceStep: 0, rate: 1.0, ...fields,
});

test('each situation gets its action', () => {
  const cases = [
    ['no catch-up at all', { mode: 'none', position: 5, rangeEnd: 12 }, null, 1.0],
    ['before the playable media, seeking', { position: 1, rangeStart: 2, rangeEnd: 3.5 },
      3.5 - target37, 1.0],
    ['before the playable media, by rate', { mode: 'rate', position: 1, rangeStart: 2, rangeEnd: 3.5 },
      2, 1.0],
    ['never aims before the media both tracks cover', { position: 2, rangeStart: 2.1, rangeEnd: 2.3 },
      2.1, 1.0],
    ['starting up without a burst: plays on, slowly', { msSinceFirstFrame: 300, burst: null,
      rangeEnd: 11.5 }, null, Defaults.slowStartRate],
    ['starting up far behind: jumps', { msSinceFirstFrame: 1200, rangeEnd: 11.5 },
      11.5 - target37, 1.0],
    ['starting up far behind, between steps: waits for one', { msSinceFirstFrame: 1200,
      rangeEnd: 11.5, stepped: false }, null, Defaults.driftRate],
    // A jump costs a freeze of its own: a gap of a few frames is played away.
    ['starting up a few frames behind: plays faster, no jump', { msSinceFirstFrame: 1200,
      rangeEnd: 10.6 }, null, Defaults.driftRate],
    ['starting up a frame behind: stays', { msSinceFirstFrame: 1200, rangeEnd: 10.48 }, null, 1.0],
    ['later, after a stall: jumps', { rangeEnd: 12 }, 12 - target37, 1.0],
    ['later, drifted: plays faster', { rangeEnd: 10.9 }, null, Defaults.driftRate],
    ['later, closing the drift: keeps the rate', { rangeEnd: 10.6, rate: 1.1 }, null, 1.1],
    ['later, close again: normal speed', { rangeEnd: 10.46, rate: 1.1 }, null, 1.0],
    // Between steps the distance falls by itself: judged as at the step.
    ['later, between steps, drifted: plays faster', { rangeEnd: 10.3, sinceStep: 0.3,
      stepped: false }, null, Defaults.driftRate],
    ['later, between steps, on target: normal speed', { rangeEnd: 10.15, sinceStep: 0.25,
      stepped: false, rate: 1.1 }, null, 1.0],
    ['no step seen yet: keeps the rate', { rangeEnd: 10.9, sinceStep: null, rate: 1.0 }, null, 1.0],
    ['by rate, a second over: double speed', { mode: 'rate', rangeEnd: 11 + target37 }, null, 2.0],
    ['by rate, a little over: gently', { mode: 'rate', rangeEnd: 10.08 + target37 }, null,
      Defaults.driftRate],
    ['by rate, settled', { mode: 'rate', rangeEnd: 10.5, rate: 1.3 }, null, 1.0],
  ];
  for (const [what, fields, seekTo, rate] of cases) {
    const action = decideCatchUp(view(fields));
    if (seekTo === null) assert.equal(action.seekTo, null, what);
    else near(action.seekTo, seekTo, what);
    near(action.rate, rate, what);
  }
});

// A page joining a stream whose audio comes in bursts: the edge both tracks
// cover moves by a whole burst at a time. The group starts at 0 and is
// `groupAge` s old at the join; the first picture comes once both tracks
// cover it. Plays 12 s from there in 5 ms steps with the page's 25 ms look
// and reports how long the position sat at the edge (stalls) and the
// largest distance behind from 3 s on. Like Chromium, playback waits when
// less than `aheadSeconds` of media is ahead of the position (it was seen
// waiting with 0.14 s and 0.18 s ahead). A jump freezes the picture for
// `seekCostMs` (the browser decodes from the key frame to the new
// position) while the edge goes on.
function play(burst, groupAge, seekCostMs, aheadSeconds) {
  const edgeAt = (now) => Math.min(Math.floor(now / 0.04) * 0.04, Math.floor(now / burst) * burst);
  let start = groupAge;
  while (edgeAt(start) <= 0) start += 0.01;
  let watch = newEdgeWatch();
  let position = 0;
  let rate = 1.0;
  let stalledMs = 0;
  let worstAfter3 = 0;
  let seeks = 0;
  let frozenUntil = -1;
  let moving = false;
  for (let ms = 0; ms <= 12000; ms += 5) {
    const end = edgeAt(start + ms / 1000);
    if (ms % 25 === 0) {
      watch = noteEdge(watch, end, ms);
      const action = decideCatchUp({
        mode: 'seek', position, rangeStart: 0, rangeEnd: end, msSinceFirstFrame: ms,
        burst: burstSeconds(watch, ms), stepped: justStepped(watch, ms, burstSeconds(watch, ms)),
        sinceStep: sinceStepSeconds(watch, ms), rate,
      });
      if (action.seekTo !== null) {
        position = action.seekTo;
        seeks += 1;
        frozenUntil = ms + seekCostMs;
      }
      rate = action.rate;
    }
    if (ms < frozenUntil) {
      // The jump's own freeze: no media is missing.
    } else if (position + 0.005 * rate > end - aheadSeconds) {
      // Before playback has first moved this is the start's own wait.
      if (moving) stalledMs += 5;
    } else {
      position += 0.005 * rate;
      moving = true;
    }
    if (ms >= 3000) worstAfter3 = Math.max(worstAfter3, end - position);
  }
  return { stalledMs, worstAfter3, seeks };
}

test('the page plays without running dry and stays close behind whatever the burst', () => {
  for (const burst of [0.37, 0.18, 0.02]) {
    // A group younger than a burst has less than the browser's need ahead
    // until the next burst whatever the page does; the slow start only
    // keeps it from running out.
    const joins = [[0.1, 0, 0], [0.8, 0, 0.15], [1.9, 0, 0.15], [0.8, 100, 0.15], [1.9, 150, 0.15]];
    for (const [groupAge, seekCostMs, aheadSeconds] of joins) {
      const { stalledMs, worstAfter3, seeks } = play(burst, groupAge, seekCostMs, aheadSeconds);
      const what = `burst ${burst} s, group ${groupAge} s old, a jump's freeze ${seekCostMs} ms, ` +
        `${aheadSeconds} s needed ahead`;
      assert.equal(stalledMs, 0, `${what}: ran dry`);
      // The start-up's jump, and one more if the first landed a few frames
      // off.
      assert.ok(seeks <= 2, `${what}: ${seeks} jumps`);
      assert.ok(worstAfter3 <= targetLatency(burst) + 0.05 + 1e-9,
        `${what}: ${worstAfter3.toFixed(3)} s behind`);
    }
  }
});
