// Green when the preview's bridge answers its one operation and refuses the operator's.
const out = document.getElementById('out');
const call = (operation) => window.webkit.messageHandlers.velbrook.postMessage(
  JSON.stringify({operation, arguments: {}}));
Promise.all([call('get_preview_document'), call('get_state'), call('open_overlay_preview')])
  .then(([documentAnswer, state, reopen]) => {
    const refusal = 'the preview page may only ask for get_preview_document';
    const ok = typeof documentAnswer === 'object' && documentAnswer !== null &&
      state.error === refusal && reopen.error === refusal;
    out.textContent = ok ? 'passed' : 'failed: ' + JSON.stringify([documentAnswer, state, reopen]);
    document.body.className = ok ? 'passed' : 'failed';
  }, (error) => {
    out.textContent = 'failed: ' + error;
    document.body.className = 'failed';
  });
