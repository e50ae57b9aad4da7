// The page side of the bridge, shared by the window and web mode. The shell wraps this file and
// the front end's own part in one function, so nothing here leaks into the page's globals except
// what the front-end part defines on purpose.
//
// invoke(cmd, args) → Promise of the reply's value, rejected with the error text.
// call(cmd, args) → the same, but rejected with an Error whose message is the text and whose
//   `code` is the reply's code when it has one ("already-running", "port-in-use"...), for callers
//   that act on the kind of failure rather than show it.
// listen(event, handler) → unlisten function. Handlers run one by one in emission order.
// receive(batch) takes one transfer from the shell: an array of reply and event messages.

const OPENABLE_PROTOCOLS = ['http:', 'https:', 'mailto:', 'tel:'];

function createBridge(post) {
  // Ids start at a random point, so a late reply meant for the page before a reload can never
  // settle a request of this one.
  let nextId = Math.floor(Math.random() * 2 ** 40) + 1;
  const pending = new Map();
  const listeners = new Map();

  function request(cmd, args, detailed) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      const fail = detailed ? (text, code) => reject(failure(text, code)) : reject;
      pending.set(id, { resolve, reject: fail });
      try {
        post({ kind: 'invoke', id, cmd: String(cmd), args: args ?? {} });
      } catch (error) {
        pending.delete(id);
        fail(error instanceof Error ? error.message : String(error));
      }
    });
  }

  const invoke = (cmd, args) => request(cmd, args, false);
  const call = (cmd, args) => request(cmd, args, true);

  function listen(event, handler) {
    if (typeof handler !== 'function') throw new TypeError('listen: handler must be a function');
    let handlers = listeners.get(event);
    if (!handlers) listeners.set(event, (handlers = new Set()));
    // A wrapper per call, so the same function may listen twice and unlisten once.
    const entry = (payload) => handler(payload);
    handlers.add(entry);
    return () => {
      handlers.delete(entry);
      if (handlers.size === 0 && listeners.get(event) === handlers) listeners.delete(event);
    };
  }

  function receive(batch) {
    for (const message of batch) {
      if (message.kind === 'event') {
        const handlers = listeners.get(message.name);
        if (!handlers) continue;
        for (const handler of handlers) {
          try {
            handler(message.payload);
          } catch (error) {
            console.error('[Keldora][Bridge] An event listener failed', error);
          }
        }
      } else if (message.kind === 'reply') {
        const request = pending.get(message.id);
        if (!request) continue;
        pending.delete(message.id);
        if (message.ok) request.resolve(message.value);
        else request.reject(message.error, message.code);
      }
    }
  }

  // Settles every open request, e.g. when the connection to the shell is lost.
  function failPending(text) {
    for (const request of pending.values()) request.reject(text);
    pending.clear();
  }

  return { invoke, call, listen, receive, failPending };
}

// The rejection of `call`: the error text, and the reply's code when it has one.
function failure(text, code) {
  const error = new Error(String(text));
  if (typeof code === 'string' && code !== '') error.code = code;
  return error;
}

function defineHidden(name, value) {
  Object.defineProperty(window, name, {
    value,
    writable: false,
    configurable: false,
    enumerable: false,
  });
}
