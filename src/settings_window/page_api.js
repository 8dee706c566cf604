// window.kelvane for the application's own pages; its contract: the top of pages/api.js.
(function () {
  'use strict';
  if (window.kelvane) return;
  const messages = window.webkit && window.webkit.messageHandlers;
  const channel = messages && messages.kelvane;
  if (!channel) return;
  const page = location.pathname;

  function errorText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  function post(message) {
    message.page = page;
    let text;
    try {
      text = JSON.stringify(message);
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    return channel.postMessage(text).then(
      (reply) => {
        const r = JSON.parse(reply);
        if (r.ok) return r.value;
        throw r.error;
      },
      (e) => {
        throw errorText(e);
      },
    );
  }

  const listeners = new Map();
  let nextListener = 1;

  const api = {
    invoke(command, args) {
      return post({ kind: 'invoke', command: String(command), args: args === undefined ? {} : args });
    },
    listen(event, handler) {
      const name = String(event);
      return post({ kind: 'listen', event: name }).then(() => {
        const id = nextListener++;
        listeners.set(id, { event: name, handler });
        return () => listeners.delete(id);
      });
    },
  };
  Object.defineProperty(window, 'kelvane', { value: Object.freeze(api), enumerable: true });

  // Native code delivers events through this function (payload as JSON text).
  Object.defineProperty(window, '__kelvaneEmit', {
    value(event, payload) {
      let value;
      try {
        value = JSON.parse(payload);
      } catch (e) {
        return;
      }
      for (const l of Array.from(listeners.values())) {
        if (l.event !== event) continue;
        try {
          l.handler(value);
        } catch (e) {
          setTimeout(() => {
            throw e;
          });
        }
      }
    },
  });
})();
