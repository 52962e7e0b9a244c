// Green when the preview's bridge answers its one operation and refuses the operator's.
const out = document.getElementById('out');
const call = (operation) => window.webkit.messageHandlers.velbrook.postMessage(
  JSON.stringify({operation, arguments: {}}));
Promise.all([call('get_preview_document'), call('get_state'), call('open_overlay_preview')])
  .then(([documentAnswer, state, reopen]) => {
    const ok = typeof documentAnswer === 'object' && documentAnswer !== null &&
      !('error' in documentAnswer && /unknown operation/.test(documentAnswer.error)) &&
      state.error === 'unknown operation get_state' &&
      reopen.error === 'unknown operation open_overlay_preview';
    out.textContent = ok ? 'passed' : 'failed: ' + JSON.stringify([documentAnswer, state, reopen]);
    document.body.className = ok ? 'passed' : 'failed';
  }, (error) => {
    out.textContent = 'failed: ' + error;
    document.body.className = 'failed';
  });
