// Injected before the page's own scripts: `window.bridge.invoke(command, args)` answers with a
// promise, `window.bridge.listen(event, handler)` receives the shell's events.
(() => {
  "use strict";
  const listeners = new Map();
  const pending = new Map();
  const queued = [];
  let nextId = 1;
  let link = null;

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
      // Events held by the shell arrive once the page's listeners exist.
      if (document.readyState === "loading") {
        document.addEventListener("DOMContentLoaded", () => link.ready(), { once: true });
      } else {
        link.ready();
      }
    });
  };
  connect();
})();
