const call = (operation) => window.webkit.messageHandlers.velbrook.postMessage(
  JSON.stringify({operation, arguments: {}}));
let drawn = -1;
async function poll() {
  const { revision } = await call('get_state_revision');
  if (revision !== drawn) {
    const state = await call('get_state');
    drawn = state.revision;
    const list = document.getElementById('cards');
    list.replaceChildren(...Object.entries(state.cards || {}).map(([name, card]) => {
      const item = document.createElement('li');
      item.textContent = `${name}: ${card.value || ''} ${card.detail || ''}`;
      return item;
    }));
  }
  setTimeout(poll, 1000);
}
poll();
