// Web mode's part: one WebSocket to the server that served this page, authorised by the token
// in the page's address. Opening links and alert/confirm stay with the browser.
if (!window.__KELDORA_BRIDGE__) {
  const token = new URLSearchParams(window.location.search).get('token') ?? '';
  const address = `ws://${window.location.host}/__keldora/socket?token=${encodeURIComponent(token)}`;
  let socket = null;
  let open = false;
  let retryMs = 250;
  const waiting = [];

  const bridge = createBridge((message) => {
    const text = JSON.stringify(message);
    if (open) socket.send(text);
    else waiting.push(text);
  });

  function connect() {
    socket = new WebSocket(address);
    socket.addEventListener('open', () => {
      open = true;
      retryMs = 250;
      for (const text of waiting.splice(0)) socket.send(text);
    });
    socket.addEventListener('message', (event) => bridge.receive(JSON.parse(event.data)));
    socket.addEventListener('close', () => {
      const wasOpen = open;
      open = false;
      waiting.length = 0;  // their promises are settled below; they must not run later
      bridge.failPending('the connection to Keldora was lost');
      if (wasOpen) console.warn('[Keldora][Bridge] Connection lost; reconnecting');
      setTimeout(connect, retryMs);
      retryMs = Math.min(retryMs * 2, 5000);
    });
  }
  connect();

  const local = {
    'shell:open_url': ({ url } = {}) => {
      const parsed = new URL(String(url));
      if (!OPENABLE_PROTOCOLS.includes(parsed.protocol)) {
        throw `only http, https, mailto and tel URLs can be opened: ${url}`;
      }
      window.open(parsed.href, '_blank', 'noopener,noreferrer');
      return null;
    },
    'shell:alert': ({ message } = {}) => {
      window.alert(message ?? '');
      return null;
    },
    'shell:confirm': ({ message } = {}) => window.confirm(message ?? ''),
  };

  function invoke(cmd, args) {
    const run = local[cmd];
    if (!run) return bridge.invoke(cmd, args);
    try {
      return Promise.resolve(run(args ?? {}));
    } catch (error) {
      return Promise.reject(error instanceof Error ? error.message : String(error));
    }
  }

  defineHidden('__KELDORA_BRIDGE__', Object.freeze({ invoke, listen: bridge.listen }));
}
