// The live player behind /watch/NAME: plays /live/NAME.ts through mpegts.js,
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
//                  and then went on, or waited a second (the catch-up's own
//                  seek is not one: its freeze shows in maxFrameGapMs);
//   errors         player and media errors seen.
// The page stops the player on the first error and on the end of the stream,
// so neither ever turns into a retry loop; a reload starts afresh.
(function () {
  'use strict';

  // Where the catch-up aims: close enough to live to meet a 1 s bound with
  // room to spare, far enough from the edge that the next frames arrive
  // before the play position reaches them. Publishers send in bursts (ffmpeg
  // writes some 0.2 s of media at a time); at 0.3 s two loads in ten
  // stalled for a quarter of a second after the jump.
  var TargetLatency = 0.45;
  // Seeking mode: a gap this large in the first seconds after the first
  // frame (while the group is still arriving) is closed by a jump forward
  // to the target. Later only a gap past ReseekAbove jumps (after a stall
  // or a hidden tab); smaller drift is played away at DriftRate, so the
  // picture does not skip for every late packet.
  var SeekAbove = 0.9;
  var StartupSeconds = 2;
  var ReseekAbove = 1.5;
  var DriftRate = 1.1;
  // Rate mode: the fastest playback used to catch up, and the gap under
  // which playback returns to normal speed.
  var MaxRate = 2.0;
  var RateSettleBelow = TargetLatency + 0.05;
  // How often the catch-up looks without a new frame (before playback
  // starts there are none), and how often the overlay is redrawn.
  var AdjustMs = 50;
  var RefreshMs = 250;
  var NamePattern = /^[A-Za-z0-9_-]{1,64}$/;

  var video = document.getElementById('video');
  var statsBox = document.getElementById('stats');
  var messageBox = document.getElementById('message');
  var unmuteButton = document.getElementById('unmute');
  var toggleButton = document.getElementById('toggle-stats');

  var query = new URLSearchParams(location.search);
  // 'seek' (the default: it measured better, see README.md beside this file),
  // 'rate', or 'none' to watch the raw behaviour.
  var catchUp = query.get('catchup') || 'seek';
  if (['seek', 'rate', 'none'].indexOf(catchUp) < 0) catchUp = 'seek';
  // A signed page URL's expires and token go on to the stream it plays.
  var signed = new URLSearchParams();
  ['expires', 'token'].forEach(function (key) {
    if (query.has(key)) signed.set(key, query.get(key));
  });
  var streamQuery = signed.toString() ? '?' + signed.toString() : '';

  var stats = {
    firstFrameMs: null,
    liveLatencyMs: null,
    decodedFrames: 0,
    droppedFrames: 0,
    stalls: 0,
    errors: 0,
    // Not asked for by the overlay, but needed to judge the catch-up:
    state: 'loading',        // loading, playing, ended, unknown, error
    catchUp: catchUp,
    catchUpSeeks: 0,
    latencyAtFirstFrameMs: null,
    maxFrameGapMs: 0,        // longest wait between two presented frames
    lastError: null
  };
  window.liveStats = stats;

  var player = null;
  var firstFrameSeen = false;
  var lastFrameAt = 0;
  var finished = false;

  function showMessage(text) {
    messageBox.textContent = text;
    messageBox.hidden = false;
  }

  function streamName() {
    var parts = location.pathname.split('/');
    var last = parts[parts.length - 1];
    try {
      last = decodeURIComponent(last);
    } catch (e) {
      return null;
    }
    return NamePattern.test(last) ? last : null;
  }

  // The buffered range that holds the play position, or the first one
  // after it: playback starts on the key frame, and where the server lets
  // audio join at the viewer's join the range both tracks cover begins
  // later (the browser steps there). Either way the picture is range.end
  // minus the position behind the newest media.
  function currentRange() {
    var ranges = video.buffered;
    var t = video.currentTime;
    for (var i = 0; i < ranges.length; ++i) {
      if (t <= ranges.end(i) + 0.05) {
        return { start: ranges.start(i), end: ranges.end(i) };
      }
    }
    return null;
  }

  function latencySeconds() {
    var range = currentRange();
    return range ? Math.max(0, range.end - video.currentTime) : null;
  }

  function seekTo(position) {
    stats.catchUpSeeks += 1;
    video.currentTime = position;
  }

  function adjustToLive() {
    if (finished || !firstFrameSeen || catchUp === 'none') return;
    var range = currentRange();
    if (!range || video.seeking) return;
    // Never aim before the media both tracks cover: the browser would wait
    // there for data that is not coming.
    var target = Math.max(range.start, range.end - TargetLatency);
    if (video.currentTime < range.start) {
      // The picture shown is the group's key frame and the playable media
      // begins later (audio joins at the viewer's join): step there now,
      // in every mode, rather than stall until the player notices.
      seekTo(catchUp === 'seek' ? target : range.start);
      return;
    }
    var latency = range.end - video.currentTime;
    var rate = video.playbackRate;
    if (catchUp === 'seek') {
      var startingUp = performance.now() - stats.firstFrameMs < StartupSeconds * 1000;
      if (latency > (startingUp ? SeekAbove : ReseekAbove)) {
        seekTo(target);
        rate = 1.0;
      } else if (latency > SeekAbove) {
        rate = DriftRate;
      } else if (latency < RateSettleBelow) {
        rate = 1.0;
      }
    } else if (catchUp === 'rate') {
      rate = 1.0;
      if (latency > RateSettleBelow) {
        // Proportional: a second behind is covered at double speed,
        // the last tenths gently, so the picture never lurches.
        rate = Math.min(MaxRate, 1.0 + (latency - TargetLatency));
        rate = Math.max(rate, DriftRate);
      }
    }
    if (Math.abs(video.playbackRate - rate) > 0.01) video.playbackRate = rate;
  }

  function refreshStats() {
    var latency = latencySeconds();
    stats.liveLatencyMs = latency === null ? null : Math.round(latency * 1000);
    if (video.getVideoPlaybackQuality) {
      var quality = video.getVideoPlaybackQuality();
      stats.decodedFrames = quality.totalVideoFrames;
      stats.droppedFrames = quality.droppedVideoFrames;
    }
    if (!statsBox.hidden) {
      statsBox.textContent =
        'first frame   ' + (stats.firstFrameMs === null ? '-' : stats.firstFrameMs + ' ms') + '\n' +
        'behind live   ' + (stats.liveLatencyMs === null ? '-' : (stats.liveLatencyMs / 1000).toFixed(2) + ' s') + '\n' +
        'decoded       ' + stats.decodedFrames + '\n' +
        'dropped       ' + stats.droppedFrames + '\n' +
        'stalls        ' + stats.stalls + '\n' +
        'errors        ' + stats.errors + '\n' +
        'catch-up      ' + stats.catchUp + ' x' + video.playbackRate.toFixed(2);
    }
  }

  function onFrame(presentedAt) {
    if (!firstFrameSeen) {
      firstFrameSeen = true;
      stats.firstFrameMs = Math.round(presentedAt);
      var latency = latencySeconds();
      stats.latencyAtFirstFrameMs = latency === null ? null : Math.round(latency * 1000);
      stats.state = 'playing';
    } else {
      // The catch-up's own seek counts too: it is a freeze a viewer sees.
      stats.maxFrameGapMs = Math.max(stats.maxFrameGapMs,
        Math.round(presentedAt - lastFrameAt));
    }
    lastFrameAt = presentedAt;
    adjustToLive();
    refreshStats();
  }

  function watchFrames() {
    if (typeof video.requestVideoFrameCallback === 'function') {
      var next = function (now, metadata) {
        onFrame(metadata && metadata.presentationTime ? metadata.presentationTime : now);
        if (!finished) video.requestVideoFrameCallback(next);
      };
      video.requestVideoFrameCallback(next);
    } else {
      // Without per-frame callbacks the first timeupdate past a frame is
      // the closest this browser tells.
      video.addEventListener('timeupdate', function () {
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
    var code = info && typeof info.code === 'number' ? info.code : 0;
    if (type === mpegts.ErrorTypes.NETWORK_ERROR &&
        detail === mpegts.ErrorDetails.NETWORK_STATUS_CODE_INVALID && code === 404) {
      finish('unknown', 'No live stream is called "' + streamName() + '" right now. ' +
        'Reload when it is live, or see all streams.');
      return;
    }
    if (type === mpegts.ErrorTypes.NETWORK_ERROR &&
        detail === mpegts.ErrorDetails.NETWORK_STATUS_CODE_INVALID && code === 403) {
      finish('forbidden', 'This link does not let you watch "' + streamName() + '", or it ' +
        'has expired. Ask for a new one.');
      return;
    }
    stats.errors += 1;
    stats.lastError = type + ' ' + detail + (info && info.msg ? ': ' + info.msg : '');
    if (type === mpegts.ErrorTypes.NETWORK_ERROR) {
      finish('error', 'The connection to the server was lost. Reload to watch again.');
    } else {
      finish('error', 'This stream cannot be played here (' + detail + '). Reload to try again.');
    }
  }

  function startPlayback() {
    var playing = video.play();
    if (playing && playing.catch) {
      playing.catch(function (error) {
        if (error && error.name === 'NotAllowedError' && !video.muted) {
          // The browser refuses sound without a gesture: play muted and
          // offer the sound back.
          video.muted = true;
          unmuteButton.hidden = false;
          startPlayback();
        }
      });
    }
  }

  function start() {
    var name = streamName();
    if (!name) {
      stats.state = 'unknown';
      showMessage('This is not a stream name: names are 1 to 64 letters, digits, "_" or "-".');
      return;
    }
    document.title = name + ' - live';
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
      url: new URL('/live/' + encodeURIComponent(name) + '.ts' + streamQuery, location.href).href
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
      autoCleanupMinBackwardDuration: 10
    });
    player.on(mpegts.Events.ERROR, onPlayerError);
    player.on(mpegts.Events.LOADING_COMPLETE, function () {
      finish('ended', 'The stream has ended. Reload to watch it again when it is back.', true);
    });
    player.attachMediaElement(video);
    player.load();
    watchFrames();
    startPlayback();
  }

  // A stall is a wait for data that playback came out of, or that has
  // lasted a second: the last wait of a stream that is ending is not one.
  var waitingSince = null;
  var StallSeconds = 1;
  function checkStall(resumed) {
    if (waitingSince === null) return;
    if (finished) {
      waitingSince = null;
    } else if (resumed || performance.now() - waitingSince > StallSeconds * 1000) {
      stats.stalls += 1;
      waitingSince = null;
    }
  }
  video.addEventListener('waiting', function () {
    if (firstFrameSeen && !finished && !video.seeking && waitingSince === null) {
      waitingSince = performance.now();
    }
  });
  video.addEventListener('playing', function () {
    checkStall(true);
  });
  video.addEventListener('error', function () {
    if (finished) return;
    stats.errors += 1;
    var error = video.error;
    stats.lastError = 'media ' + (error ? error.code + ' ' + error.message : 'error');
    finish('error', 'The video could not be decoded. Reload to try again.');
  });

  function toggleStats() {
    statsBox.hidden = !statsBox.hidden;
    refreshStats();
  }
  toggleButton.addEventListener('click', toggleStats);
  document.addEventListener('keydown', function (event) {
    if (event.key === 's' && !event.ctrlKey && !event.metaKey && !event.altKey) toggleStats();
  });
  unmuteButton.addEventListener('click', function () {
    video.muted = false;
    unmuteButton.hidden = true;
  });
  if (query.get('stats') === '1') statsBox.hidden = false;

  setInterval(function () {
    if (!finished) adjustToLive();
  }, AdjustMs);
  setInterval(function () {
    checkStall(false);
    refreshStats();
  }, RefreshMs);

  start();
})();
