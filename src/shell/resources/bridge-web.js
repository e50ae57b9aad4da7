// Web mode's part: one WebSocket to the server that served this page, authorised by the token
// in the page's address. Opening links and alert/confirm stay with the browser.
//
// Each transfer is acknowledged once its listeners have run, and the shell sends the next one only
// then, so a tab that falls behind is never buried under queued frames.
//
// The state of the connection is a page-local event, "bridge-connection", with the payload
// {state: "connected" | "disconnected" | "refused", reconnected}, raised on every change
// (`reconnected` is true when a connection is made again after one was lost, the moment to
// re-read what was missed), and is readable at any time as `connectionState`. "refused" means
// Keldora is up but does not take this tab's token: the tab is left from an earlier run (the token
// changes on every start), and reconnecting is pointless. Invokes made before the first connection
// wait for it; while disconnected or refused, invokes reject at once.
if (!window.__KELDORA_BRIDGE__) {
  const token = new URLSearchParams(window.location.search).get('token') ?? '';
  const address = `ws://${window.location.host}/__keldora/socket?token=${encodeURIComponent(token)}`;
  const ping = `/__keldora/ping?token=${encodeURIComponent(token)}`;
  const ACK = JSON.stringify({ kind: 'ack' });
  const LOST = 'not connected to Keldora: the connection was lost; reconnecting';
  const REFUSED =
    'not connected to Keldora: this page belongs to an earlier run of Keldora; open the address it printed when it started';
  let socket = null;
  let state = 'disconnected';
  let settled = false; // the first attempt has ended, one way or the other
  let everConnected = false;
  let retryMs = 250;
  const waiting = [];

  const bridge = createBridge((message) => {
    const text = JSON.stringify(message);
    if (state === 'connected') socket.send(text);
    else if (!settled) waiting.push(text);
    else throw new Error(state === 'refused' ? REFUSED : LOST);
  });

  function announce(reconnected) {
    bridge.receive([
      { kind: 'event', name: 'bridge-connection', payload: { state, reconnected } },
    ]);
  }

  // Settles every open request; what waits for the first connection is dropped with them.
  function fail(text) {
    waiting.length = 0;
    bridge.failPending(text);
  }

  function enter(next) {
    const changed = state !== next || !settled;
    state = next;
    settled = true;
    if (changed) announce(false);
  }

  // After a socket that failed: is Keldora down, or does it refuse this tab?
  async function refused() {
    try {
      const response = await fetch(ping, { cache: 'no-store' });
      return response.status === 403;
    } catch {
      return false;
    }
  }

  function connect() {
    const ws = new WebSocket(address);
    socket = ws;
    let opened = false;
    ws.addEventListener('open', () => {
      opened = true;
      retryMs = 250;
      state = 'connected';
      settled = true;
      for (const text of waiting.splice(0)) ws.send(text);
      announce(everConnected);
      everConnected = true;
    });
    ws.addEventListener('message', (event) => {
      try {
        bridge.receive(JSON.parse(event.data));
      } catch (error) {
        console.error('[Keldora][Bridge] A transfer could not be read', error);
      } finally {
        if (ws.readyState === WebSocket.OPEN) ws.send(ACK);
      }
    });
    ws.addEventListener('close', async () => {
      if (opened) {
        console.warn('[Keldora][Bridge] Connection lost; reconnecting');
        enter('disconnected');
        fail(LOST);
      }
      if (await refused()) {
        enter('refused');
        fail(REFUSED);
        return;
      }
      enter('disconnected');
      fail(LOST);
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

  function call(cmd, args) {
    if (!local[cmd]) return bridge.call(cmd, args);
    return invoke(cmd, args).catch((text) => Promise.reject(failure(text)));
  }

  defineHidden(
    '__KELDORA_BRIDGE__',
    Object.freeze({
      invoke,
      call,
      listen: bridge.listen,
      get connectionState() {
        return state;
      },
    }),
  );
}
