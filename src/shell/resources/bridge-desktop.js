// The window's part: messages go out through the script message handler "keldora"; transfers
// come in as calls of __KELDORA_RECEIVE__(batch) made by the shell.
if (!window.__KELDORA_BRIDGE__ && window.webkit?.messageHandlers?.keldora) {
  const handler = window.webkit.messageHandlers.keldora;
  const bridge = createBridge((message) => handler.postMessage(JSON.stringify(message)));
  defineHidden('__KELDORA_RECEIVE__', bridge.receive);
  // The window's bridge cannot lose its page: always connected, and no "bridge-connection" event.
  defineHidden(
    '__KELDORA_BRIDGE__',
    Object.freeze({
      invoke: bridge.invoke,
      call: bridge.call,
      listen: bridge.listen,
      connectionState: 'connected',
    }),
  );

  // A link meant for a new window (target "_blank", or Ctrl/Shift held) that leads elsewhere
  // opens in the user's browser instead of replacing the page.
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const anchor = event.target instanceof Element ? event.target.closest('a') : null;
    if (!(anchor instanceof HTMLAnchorElement) || !anchor.href) return;
    if (anchor.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try {
      url = new URL(anchor.href, window.location.href);
    } catch {
      return;
    }
    if (url.protocol === window.location.protocol && url.host === window.location.host) return;
    if (!OPENABLE_PROTOCOLS.includes(url.protocol)) return;
    event.preventDefault();
    bridge.invoke('shell:open_url', { url: url.href }).catch((error) => {
      console.error('[Keldora][Ostrel] Failed to open link', error);
    });
  });
}
