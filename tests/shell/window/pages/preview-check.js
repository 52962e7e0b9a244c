// Green when the preview's bridge answers its one operation and refuses the operator's, and the
// image the test put in the generated panel folder loads from the first folder the window names.
const out = document.getElementById('out');
const call = (operation) => window.webkit.messageHandlers.velbrook.postMessage(
  JSON.stringify({operation, arguments: {}}));
const generatedImage = new Promise((resolve) => {
  const folders = window.velbrookPanelFolders;
  if (!Array.isArray(folders) || folders.length !== 2) return resolve('no panel folders');
  const image = new Image();
  image.onload = () => resolve(image.naturalWidth === 2 ? 'loaded' : 'wrong image');
  image.onerror = () => resolve('not loaded from ' + folders[0]);
  image.src = folders[0] + 'assets/generated-check.png';
});
Promise.all([call('get_preview_document'), call('get_state'), call('open_overlay_preview'),
             generatedImage])
  .then(([documentAnswer, state, reopen, image]) => {
    const ok = image === 'loaded' &&
      typeof documentAnswer === 'object' && documentAnswer !== null &&
      !('error' in documentAnswer && /unknown operation/.test(documentAnswer.error)) &&
      state.error === 'unknown operation get_state' &&
      reopen.error === 'unknown operation open_overlay_preview';
    out.textContent = ok ? 'passed' : 'failed: ' + JSON.stringify([documentAnswer, state, reopen, image]);
    document.body.className = ok ? 'passed' : 'failed';
  }, (error) => {
    out.textContent = 'failed: ' + error;
    document.body.className = 'failed';
  });
