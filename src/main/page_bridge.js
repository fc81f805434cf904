// Injected before the page's own scripts: `window.bridge.invoke(command, args)` answers with a
// promise, `window.bridge.listen(event, handler)` receives the shell's events, and
// `window.bridge.ready()` says the page's listeners are in place.
(() => {
  "use strict";
  const listeners = new Map();
  const pending = new Map();
  const queued = [];
  let nextId = 1;
  let link = null;
  let listening = false;

  // The shell holds its events until both the channel is up and the page listens: the page's
  // script is deferred and can run after the channel connects, so neither alone is enough.
  const announce = () => {
    if (link && listening) link.ready();
  };

  const send = (id, command, args) => link.invoke(id, command, args);

  Object.defineProperty(window, "bridge", {
    value: Object.freeze({
      invoke(command, args = {}) {
        return new Promise((resolve, reject) => {
          const id = nextId++;
          pending.set(id, { resolve, reject });
          if (link) send(id, command, args);
          else queued.push([id, command, args]);
        });
      },
      listen(event, handler) {
        if (!listeners.has(event)) listeners.set(event, []);
        listeners.get(event).push(handler);
      },
      ready() {
        if (listening) return;
        listening = true;
        announce();
      },
    }),
  });

  const connect = () => {
    new QWebChannel(qt.webChannelTransport, (channel) => {
      link = channel.objects.link;
      link.answered.connect((id, ok, value) => {
        const waiting = pending.get(id);
        if (!waiting) return;
        pending.delete(id);
        (ok ? waiting.resolve : waiting.reject)(value);
      });
      link.published.connect((name, payload) => {
        for (const handler of listeners.get(name) || []) {
          try {
            handler(payload);
          } catch (error) {
            console.error(error);
          }
        }
      });
      for (const [id, command, args] of queued.splice(0)) send(id, command, args);
      announce();
    });
  };
  connect();
})();
