// Calls the bridge the way the operator page does and paints the outcome: green when every
// answer is what the window promises, red otherwise. PROBE (probe.js) is a loopback logger that
// must never be reached.
const out = document.getElementById('out');
const post = (text) => window.webkit.messageHandlers.velbrook.postMessage(text);
const call = (operation, args) => post(JSON.stringify({operation, arguments: args || {}}));
const problems = [];
const expect = (what, ok) => { if (!ok) problems.push(what); };

function tryTheNetworkAndLeaving() {
  fetch(PROBE + '/fetch').catch(() => {});
  const image = new Image();
  image.src = PROBE + '/image.png';
  try { new WebSocket(PROBE.replace('http', 'ws') + '/socket'); } catch (e) {}
  const frame = document.createElement('iframe');
  frame.src = 'away.html';
  document.body.appendChild(frame);
  window.open('away.html');
  const link = document.createElement('a');
  link.href = 'away.html';
  document.body.appendChild(link);
  link.click();
  window.location.href = 'away.html';
}

async function check() {
  // Several calls in flight at once, each answered on its own.
  const [state, revision, policy, shellOnly, unknown, malformed] = await Promise.all([
    call('get_state'), call('get_state_revision'), call('channel_policy'), call('shutdown'),
    call('no_such_operation'), post('not json')]);
  expect('state', typeof state.revision === 'number');
  // The watcher may rebuild the projection between the two answers: only the form is fixed.
  expect('revision', Number.isInteger(revision.revision));
  expect('policy', Array.isArray(policy));
  expect('shell only', shellOnly.error === 'unknown operation shutdown');
  expect('unknown', typeof unknown.error === 'string');
  expect('malformed', typeof malformed.error === 'string');
  const first = await call('open_overlay_preview');
  expect('preview opened', first.ok === true && first.reused === false);
  const again = await call('open_overlay_preview');
  expect('preview reused', again.ok === true && again.reused === true);
  tryTheNetworkAndLeaving();
  // Had any of that left the page, this would never run.
  await new Promise((resolve) => setTimeout(resolve, 1500));
  out.textContent = problems.length ? 'failed: ' + problems.join(', ') : 'passed';
  document.body.className = problems.length ? 'failed' : 'passed';
}

check().catch((error) => {
  out.textContent = 'failed: ' + error;
  document.body.className = 'failed';
});
