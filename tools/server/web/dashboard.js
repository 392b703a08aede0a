// The dashboard at /: keeps the server-rendered cards up to date from
// /api/streams, every PollMs, without reloading the page. A card is added
// when a stream goes live and removed when it ends; its snapshot is
// reloaded when the stream's group changes (a new key frame), and only
// then, since the server makes one picture per group.
//
// The cards are built as the server builds them (Dashboard.cpp), with
// textContent and attributes, never markup from the data. Without scripts
// the server's page is what the user sees.
//
// window.dashboardUpdates counts the answers applied, for tests to wait on.

const PollMs = 2000;
const CardWidth = 320;

const streams = document.getElementById('streams');
const empty = document.getElementById('empty');
const updated = document.getElementById('updated');

export function formatBitrate(bitsPerSecond) {
  if (bitsPerSecond >= 1000000) return (bitsPerSecond / 1e6).toFixed(1) + ' Mbit/s';
  return Math.floor((bitsPerSecond + 500) / 1000) + ' kbit/s';
}

export function formatUptime(seconds) {
  const whole = Math.max(0, Math.floor(seconds));
  const two = (n) => String(n).padStart(2, '0');
  const h = Math.floor(whole / 3600);
  const m = Math.floor(whole / 60) % 60;
  const s = whole % 60;
  return h > 0 ? h + ':' + two(m) + ':' + two(s) : Math.floor(whole / 60) + ':' + two(s);
}

function snapshotUrl(stream) {
  const group = stream.group && stream.group.key_frame;
  if (group === null || group === undefined) return null;
  return '/live/' + encodeURIComponent(stream.name) + '.jpg?w=' + CardWidth + '&g=' + group;
}

function fieldsOf(stream) {
  const video = stream.video || {};
  return {
    video: (video.codec || '?') + ' ' + video.width + 'x' + video.height,
    bitrate: formatBitrate(stream.bitrate_in || 0),
    viewers: String(stream.viewers || 0),
    uptime: formatUptime(stream.uptime_seconds || 0),
    protocol: stream.protocol || 'http',
  };
}

const labels = [
  ['video', 'video'], ['bitrate in', 'bitrate'], ['viewers', 'viewers'],
  ['uptime', 'uptime'], ['protocol', 'protocol'],
];

function buildCard(stream) {
  const watch = '/watch/' + encodeURIComponent(stream.name);
  const card = document.createElement('article');
  card.className = 'card';
  card.dataset.name = stream.name;
  const shot = document.createElement('a');
  shot.className = 'shot';
  shot.href = watch;
  const img = document.createElement('img');
  img.alt = '';
  shot.append(img);
  const info = document.createElement('div');
  info.className = 'info';
  const title = document.createElement('h2');
  const link = document.createElement('a');
  link.href = watch;
  link.textContent = stream.name;
  title.append(link);
  const list = document.createElement('dl');
  for (const [label, field] of labels) {
    const term = document.createElement('dt');
    term.textContent = label;
    const value = document.createElement('dd');
    value.dataset.field = field;
    list.append(term, value);
  }
  info.append(title, list);
  card.append(shot, info);
  return card;
}

function updateCard(card, stream) {
  const fields = fieldsOf(stream);
  for (const value of card.querySelectorAll('dd[data-field]')) {
    const text = fields[value.dataset.field];
    if (text !== undefined && value.textContent !== text) value.textContent = text;
  }
  const url = snapshotUrl(stream);
  const img = card.querySelector('img');
  // The attribute, not the property: the server wrote it relative.
  if (url && img.getAttribute('src') !== url) img.setAttribute('src', url);
}

function apply(list) {
  const cards = new Map();
  for (const card of streams.querySelectorAll('article.card')) cards.set(card.dataset.name, card);
  const names = new Set();
  let previous = null;
  for (const stream of list) {
    names.add(stream.name);
    let card = cards.get(stream.name);
    if (!card) card = buildCard(stream);
    updateCard(card, stream);
    // Keep the server's order (by name): each card right after the last.
    const wanted = previous ? previous.nextElementSibling : streams.firstElementChild;
    if (card !== wanted) streams.insertBefore(card, wanted);
    previous = card;
  }
  for (const [name, card] of cards) {
    if (!names.has(name)) card.remove();
  }
  empty.hidden = list.length > 0;
}

async function poll() {
  try {
    const response = await fetch('/api/streams', { cache: 'no-store' });
    if (!response.ok) throw new Error('status ' + response.status);
    const body = await response.json();
    apply(Array.isArray(body.streams) ? body.streams : []);
    updated.textContent = 'updated ' + new Date().toLocaleTimeString();
    window.dashboardUpdates = (window.dashboardUpdates || 0) + 1;
  } catch (error) {
    updated.textContent = 'cannot reach the server (' + error.message + ')';
  }
  setTimeout(poll, PollMs);
}

window.dashboardUpdates = 0;
poll();
