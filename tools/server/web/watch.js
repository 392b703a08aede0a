// The live player behind /watch/NAME: plays /live/NAME.ts through mpegts.js
// (loaded before this module, as the global `mpegts`),
// shows the first picture as soon as the server's group has arrived, then
// brings the viewer to the live edge and keeps it there.
//
// The server sends the group (every packet since the latest key frame) in
// one burst, so the first picture comes at once but is up to a key-frame
// interval old. Played at normal speed the viewer would stay that far behind
// for the whole session; the catch-up below closes the gap once, early.
//
// window.liveStats holds the figures the overlay shows and the tests read:
//   firstFrameMs   time from the start of the page load (the navigation) to
//                  the first video frame the browser presented;
//   liveLatencyMs  how far the picture is behind the newest media the page
//                  holds: the end of the buffered range that contains the
//                  play position (or the next one, before playback has
//                  stepped into it), minus the play position. The server
//                  forwards each packet as it arrives and the player does
//                  not stash, so the newest media held is the live edge up
//                  to the transfer time on the path;
//   decodedFrames, droppedFrames  the video element's playback quality;
//   stalls         times playback waited for data after the first frame
//                  and then went on, or waited a second (stalls.js; the
//                  catch-up's own seek is not one: its freeze shows in
//                  maxFrameGapMs);
//   errors         player and media errors seen;
//   burstMs, targetLatencyMs  the largest recent step of the media's edge
//                  (the publisher's burst, see catchup.js) and the distance
//                  behind it the catch-up aims at; null until measured.
// The page stops the player on the first error and on the end of the stream,
// so neither ever turns into a retry loop; a reload starts afresh.
import {
  Defaults, burstSeconds, decideCatchUp, justStepped, newEdgeWatch, noteEdge, sinceStepSeconds,
  targetLatency,
} from './catchup.js';
import { countStalls } from './stalls.js';

// How often the catch-up looks without a new frame (before playback starts
// there are none), and how often the overlay is redrawn.
const AdjustMs = 25;
const RefreshMs = 250;
const NamePattern = /^[A-Za-z0-9_-]{1,64}$/;

const video = document.getElementById('video');
const statsBox = document.getElementById('stats');
const messageBox = document.getElementById('message');
const unmuteButton = document.getElementById('unmute');
const toggleButton = document.getElementById('toggle-stats');

const query = new URLSearchParams(location.search);
// 'seek' (the default: it measured better, see README.md beside this file),
// 'rate', or 'none' to watch the raw behaviour.
let catchUp = ['seek', 'rate', 'none'].includes(query.get('catchup'))
  ? query.get('catchup') : 'seek';
// A signed page URL's expires and token go on to the stream it plays.
const signed = new URLSearchParams();
for (const key of ['expires', 'token']) {
  if (query.has(key)) signed.set(key, query.get(key));
}
const streamQuery = signed.toString() ? `?${signed}` : '';

const stats = {
  firstFrameMs: null,
  liveLatencyMs: null,
  decodedFrames: 0,
  droppedFrames: 0,
  stalls: 0,
  errors: 0,
  // Not asked for by the overlay, but needed to judge the catch-up:
  state: 'loading',        // loading, playing, ended, unknown, error
  catchUp,
  catchUpSeeks: 0,
  latencyAtFirstFrameMs: null,
  maxFrameGapMs: 0,        // longest wait between two presented frames
  burstMs: null,
  targetLatencyMs: null,
  lastError: null,
};
window.liveStats = stats;

let player = null;
let firstFrameSeen = false;
let firstFrameAt = 0;
let lastFrameAt = 0;
let finished = false;
let edge = newEdgeWatch();

function showMessage(text) {
  messageBox.textContent = text;
  messageBox.hidden = false;
}

function streamName() {
  const parts = location.pathname.split('/');
  let last = parts[parts.length - 1];
  try {
    last = decodeURIComponent(last);
  } catch (e) {
    return null;
  }
  return NamePattern.test(last) ? last : null;
}

// The buffered range that holds the play position, or the first one after
// it: playback starts on the key frame, and where the range both tracks
// cover begins later the browser steps there. Either way the picture is
// range.end minus the position behind the newest media.
function currentRange() {
  const ranges = video.buffered;
  const t = video.currentTime;
  for (let i = 0; i < ranges.length; ++i) {
    if (t <= ranges.end(i) + 0.05) return { start: ranges.start(i), end: ranges.end(i) };
  }
  return null;
}

function latencySeconds() {
  const range = currentRange();
  return range ? Math.max(0, range.end - video.currentTime) : null;
}

function adjustToLive() {
  if (finished || !firstFrameSeen) return;
  const range = currentRange();
  if (!range) return;
  const now = performance.now();
  edge = noteEdge(edge, range.end, now);
  const burst = burstSeconds(edge, now);
  stats.burstMs = burst === null ? null : Math.round(burst * 1000);
  stats.targetLatencyMs = burst === null ? null : Math.round(targetLatency(burst) * 1000);
  if (video.seeking) return;
  const action = decideCatchUp({
    mode: catchUp,
    position: video.currentTime,
    rangeStart: range.start,
    rangeEnd: range.end,
    msSinceFirstFrame: now - firstFrameAt,
    burst,
    stepped: justStepped(edge, now, burst),
    sinceStep: sinceStepSeconds(edge, now),
    rate: video.playbackRate,
  }, Defaults);
  if (action.seekTo !== null) {
    stats.catchUpSeeks += 1;
    video.currentTime = action.seekTo;
  }
  if (Math.abs(video.playbackRate - action.rate) > 0.01) video.playbackRate = action.rate;
}

function shown(value, format) {
  return value === null ? '-' : format(value);
}

function refreshStats() {
  const latency = player && player.liveLatencySeconds
    ? player.liveLatencySeconds() : latencySeconds();
  stats.liveLatencyMs = latency === null ? null : Math.round(latency * 1000);
  if (video.getVideoPlaybackQuality) {
    const quality = video.getVideoPlaybackQuality();
    stats.decodedFrames = quality.totalVideoFrames;
    stats.droppedFrames = quality.droppedVideoFrames;
  }
  if (!statsBox.hidden) {
    statsBox.textContent = [
      `first frame   ${shown(stats.firstFrameMs, (v) => `${v} ms`)}`,
      `behind live   ${shown(stats.liveLatencyMs, (v) => `${(v / 1000).toFixed(2)} s`)}`,
      `burst, aim    ${shown(stats.burstMs, (v) => `${(v / 1000).toFixed(2)} s`)}, ` +
        `${shown(stats.targetLatencyMs, (v) => `${(v / 1000).toFixed(2)} s`)}`,
      `decoded       ${stats.decodedFrames}`,
      `dropped       ${stats.droppedFrames}`,
      `stalls        ${stats.stalls}`,
      `errors        ${stats.errors}`,
      `catch-up      ${stats.catchUp} x${video.playbackRate.toFixed(2)}`,
    ].join('\n');
  }
}

function onFrame(presentedAt) {
  if (!firstFrameSeen) {
    firstFrameSeen = true;
    firstFrameAt = performance.now();
    stats.firstFrameMs = Math.round(presentedAt);
    const latency = latencySeconds();
    stats.latencyAtFirstFrameMs = latency === null ? null : Math.round(latency * 1000);
    stats.state = 'playing';
  } else {
    // The catch-up's own seek counts too: it is a freeze a viewer sees.
    stats.maxFrameGapMs = Math.max(stats.maxFrameGapMs, Math.round(presentedAt - lastFrameAt));
  }
  lastFrameAt = presentedAt;
  adjustToLive();
  refreshStats();
}

function watchFrames() {
  if (typeof video.requestVideoFrameCallback === 'function') {
    const next = (now, metadata) => {
      onFrame(metadata && metadata.presentationTime ? metadata.presentationTime : now);
      if (!finished) video.requestVideoFrameCallback(next);
    };
    video.requestVideoFrameCallback(next);
  } else {
    // Without per-frame callbacks the first timeupdate past a frame is the
    // closest this browser tells.
    video.addEventListener('timeupdate', () => {
      if (video.readyState >= 2) onFrame(performance.now());
    });
  }
}

function stopPlayer() {
  finished = true;
  if (player) {
    try {
      player.unload();
      player.detachMediaElement();
      player.destroy();
    } catch (e) {
      // Already torn down by the error that brought us here.
    }
    player = null;
  }
}

// keepPicture: the stream ended cleanly, so the last picture stays on
// screen under the message; the loader is done and fetches nothing more.
function finish(state, text, keepPicture) {
  if (finished) return;
  stats.state = state;
  refreshStats();
  if (keepPicture) finished = true;
  else stopPlayer();
  showMessage(text);
}

function onPlayerError(type, detail, info) {
  const code = info && typeof info.code === 'number' ? info.code : 0;
  if (type === mpegts.ErrorTypes.NETWORK_ERROR &&
      detail === mpegts.ErrorDetails.NETWORK_STATUS_CODE_INVALID && code === 404) {
    finish('unknown', `No live stream is called "${streamName()}" right now. ` +
      'Reload when it is live, or see all streams.');
    window.pageMessages.linkAllStreams(messageBox);
    return;
  }
  if (type === mpegts.ErrorTypes.NETWORK_ERROR &&
      detail === mpegts.ErrorDetails.NETWORK_STATUS_CODE_INVALID && code === 403) {
    finish('forbidden', `This link does not let you watch "${streamName()}", or it ` +
      'has expired. Ask for a new one.');
    return;
  }
  stats.errors += 1;
  stats.lastError = `${type} ${detail}${info && info.msg ? `: ${info.msg}` : ''}`;
  const codec = window.pageMessages.unsupportedCodec(
    info && info.msg, new URL(`/live/${streamName()}.ts`, location.href).href);
  if (type === mpegts.ErrorTypes.NETWORK_ERROR) {
    finish('error', 'The connection to the server was lost. Reload to watch again.');
  } else if (codec) {
    finish('error', codec);
  } else {
    finish('error', `This stream cannot be played here (${detail}). Reload to try again.`);
  }
}

function startPlayback() {
  const playing = video.play();
  if (playing && playing.catch) {
    playing.catch((error) => {
      if (error && error.name === 'NotAllowedError' && !video.muted) {
        // The browser refuses sound without a gesture: play muted and offer
        // the sound back.
        video.muted = true;
        unmuteButton.hidden = false;
        startPlayback();
      }
    });
  }
}

function start() {
  const name = streamName();
  if (!name) {
    stats.state = 'unknown';
    showMessage('This is not a stream name: names are 1 to 64 letters, digits, "_" or "-".');
    return;
  }
  document.title = `${name} - live`;
  // players.js picks the player; the HLS ones keep their own distance from
  // live, so the catch-up here stays out of their way.
  const choice = window.LivePlayers ? LivePlayers.choose(query, video) : 'mpegts';
  stats.player = choice;
  if (window.LivePlayers) LivePlayers.prepareVideo(choice, video);
  if (choice !== 'mpegts') {
    catchUp = 'none';
    stats.catchUp = 'none';
    player = LivePlayers.startHls(choice, video, name, {
      unknown: () => {
        finish('unknown', `No live stream is called "${name}" right now. ` +
          'Reload when it is live, or see all streams.');
        window.pageMessages.linkAllStreams(messageBox);
      },
      error: (text) => {
        stats.errors += 1;
        stats.lastError = text;
        finish('error', `This stream cannot be played here (${text}). Reload to try again.`);
      },
      ended: () => {
        finish('ended', 'The stream has ended. Reload to watch it again when it is back.', true);
      },
    });
    watchFrames();
    startPlayback();
    return;
  }
  if (!window.mpegts || !mpegts.getFeatureList().mseLivePlayback) {
    stats.state = 'error';
    stats.errors += 1;
    stats.lastError = 'no Media Source Extensions';
    showMessage('This browser cannot play live MPEG-TS (no Media Source Extensions).');
    return;
  }
  player = mpegts.createPlayer({
    type: 'mpegts',
    isLive: true,
    url: new URL(`/live/${encodeURIComponent(name)}.ts${streamQuery}`, location.href).href,
  }, {
    // Hand every byte to the demuxer as it arrives: a stash would hold
    // back the group and then the live edge.
    enableStashBuffer: false,
    // Keep the default deferLoadAfterSourceOpen: asking for the stream
    // before the media source opens lets the video's init segment reach
    // the browser before the audio's, and Chromium then refuses the
    // audio's buffer (seen once in a dozen loads).
    // This page steers the latency itself (see adjustToLive).
    liveBufferLatencyChasing: false,
    liveSync: false,
    // A live session can run for hours: keep only a little history.
    lazyLoad: false,
    autoCleanupSourceBuffer: true,
    autoCleanupMaxBackwardDuration: 30,
    autoCleanupMinBackwardDuration: 10,
  });
  player.on(mpegts.Events.ERROR, onPlayerError);
  player.on(mpegts.Events.LOADING_COMPLETE, () => {
    finish('ended', 'The stream has ended. Reload to watch it again when it is back.', true);
  });
  player.attachMediaElement(video);
  player.load();
  watchFrames();
  startPlayback();
}

const checkStall = countStalls(video, stats, () => firstFrameSeen && !finished);
video.addEventListener('error', () => {
  if (finished) return;
  stats.errors += 1;
  const error = video.error;
  stats.lastError = `media ${error ? `${error.code} ${error.message}` : 'error'}`;
  finish('error', 'The video could not be decoded. Reload to try again.');
});

function toggleStats() {
  statsBox.hidden = !statsBox.hidden;
  refreshStats();
}
toggleButton.addEventListener('click', toggleStats);
document.addEventListener('keydown', (event) => {
  if (event.key === 's' && !event.ctrlKey && !event.metaKey && !event.altKey) toggleStats();
});
unmuteButton.addEventListener('click', () => {
  video.muted = false;
  unmuteButton.hidden = true;
});
if (query.get('stats') === '1') statsBox.hidden = false;

setInterval(() => {
  if (!finished) adjustToLive();
}, AdjustMs);
setInterval(() => {
  checkStall();
  refreshStats();
}, RefreshMs);

start();
