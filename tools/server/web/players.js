// Picks the player of /watch/NAME and runs the HLS ones; watch.js runs
// mpegts.js itself and measures every player the same way, from the video
// element.
//
//   mpegts.js (HTTP-TS, /live/NAME.ts)  where MediaSource or
//                                       ManagedMediaSource exists: the
//                                       lowest latency;
//   native HLS (/live/NAME/index.m3u8)  where the browser plays
//                                       application/vnd.apple.mpegurl itself
//                                       and has neither;
//   hls.js (the same playlist)          with ?player=hls, and wherever
//                                       nothing else fits.
// ?player=mpegts and ?player=native force the others.
//
// hls.js (/assets/hls.min.js) is loaded only when it is the choice.
(function () {
  'use strict';

  var HlsScript = '/assets/hls.min.js';
  var Choices = ['mpegts', 'native', 'hls'];

  function hasMediaSource() {
    return typeof window.MediaSource === 'function' ||
      typeof window.ManagedMediaSource === 'function';
  }

  function playsNativeHls(video) {
    return !!video.canPlayType && video.canPlayType('application/vnd.apple.mpegurl') !== '';
  }

  function choose(query, video) {
    var asked = query.get('player');
    if (Choices.indexOf(asked) >= 0) return asked;
    if (hasMediaSource() && window.mpegts) return 'mpegts';
    if (playsNativeHls(video)) return 'native';
    return 'hls';
  }

  // Safari offers ManagedMediaSource only to a video that does not offer
  // remote playback (or that names an alternative source for it).
  function prepareVideo(choice, video) {
    if (choice === 'mpegts' && typeof window.MediaSource !== 'function' &&
        typeof window.ManagedMediaSource === 'function') {
      video.disableRemotePlayback = true;
    }
  }

  // A signed page URL's expires and token go on to the playlist, which
  // passes them on to every file it lists.
  function playlistUrl(name) {
    var url = new URL('/live/' + encodeURIComponent(name) + '/index.m3u8', location.href);
    var page = new URLSearchParams(location.search);
    ['expires', 'token'].forEach(function (key) {
      if (page.has(key)) url.searchParams.set(key, page.get(key));
    });
    return url.href;
  }

  function loadScript(src, done) {
    if (window.Hls) {
      done(null);
      return;
    }
    var script = document.createElement('script');
    script.src = src;
    script.onload = function () { done(null); };
    script.onerror = function () { done(new Error('cannot load ' + src)); };
    document.head.appendChild(script);
  }

  // `events`: unknown() for a name that is not live, error(text) for
  // anything that stops playback, ended() when the stream has ended and
  // everything is played. The controller has the methods watch.js calls
  // on any player, and liveLatencySeconds(): how far the picture is behind
  // the moment the server received it (null when unknown).
  function startHls(choice, video, name, events) {
    var url = playlistUrl(name);
    var controller = {
      hls: null,
      unload: function () {},
      detachMediaElement: function () {},
      destroy: function () {
        if (controller.hls) controller.hls.destroy();
        controller.hls = null;
        video.removeAttribute('src');
      },
      liveLatencySeconds: function () {
        var date = null;
        if (controller.hls && controller.hls.playingDate) {
          date = controller.hls.playingDate.getTime();
        } else if (choice === 'native' && video.getStartDate) {
          var start = video.getStartDate().getTime();
          if (!isNaN(start)) date = start + video.currentTime * 1000;
        }
        if (date !== null) return Math.max(0, (Date.now() - date) / 1000);
        if (controller.hls && typeof controller.hls.latency === 'number') {
          return controller.hls.latency;
        }
        return null;
      }
    };
    video.addEventListener('ended', function () { events.ended(); });
    if (choice === 'native') {
      video.src = url;
      return controller;
    }
    loadScript(HlsScript, function (error) {
      if (error) {
        events.error(error.message);
        return;
      }
      if (!window.Hls.isSupported()) {
        events.error('this browser can play neither MPEG-TS nor HLS');
        return;
      }
      var hls = new window.Hls({
        lowLatencyMode: true,
        // A live session can run for hours: keep only a little history.
        backBufferLength: 10,
        // Drift behind the target is played away a little faster.
        maxLiveSyncPlaybackRate: 1.2,
        // A stream that is not live is said at once, not retried.
        manifestLoadPolicy: {
          default: {
            maxTimeToFirstByteMs: 15000,
            maxLoadTimeMs: 20000,
            timeoutRetry: { maxNumRetry: 1, retryDelayMs: 0, maxRetryDelayMs: 0 },
            errorRetry: { maxNumRetry: 0, retryDelayMs: 0, maxRetryDelayMs: 0 }
          }
        }
      });
      controller.hls = hls;
      hls.on(window.Hls.Events.ERROR, function (event, data) {
        if (!data.fatal) return;
        var code = data.response && data.response.code;
        if (data.details === window.Hls.ErrorDetails.MANIFEST_LOAD_ERROR && code === 404) {
          events.unknown();
        } else {
          events.error(data.type + ' ' + data.details);
        }
      });
      hls.loadSource(url);
      hls.attachMedia(video);
    });
    return controller;
  }

  window.LivePlayers = {
    choose: choose,
    prepareVideo: prepareVideo,
    startHls: startHls
  };
})();
