/*
 * Builds the script that gives the page its token, its early replies and its notification object.
 * bootstrap_script joins kHead, the token and kTail into one function that runs at once: it posts
 * the first commands, defines __TALVIR_IPC__, and then defines Notification, whose requests go
 * through call. call unwraps a reply to its value or throws its error, while the early replies are
 * left as raw promises.
 */
#include "desktop/shell/bootstrap_js.h"

namespace talvir::desktop::shell {
namespace {

// Ends inside an open single-quoted literal that kTail closes. The guard returns before anything
// is set up in frames or on other origins.
constexpr std::string_view kHead = R"JS((() => {
  if (window.top !== window || location.protocol !== 'talvir:' || location.host !== 'localhost') return;
  const token = ')JS";

// The empty catch keeps a failed early request from being reported as unhandled; whoever takes
// early[cmd] still sees the failure. The startup permission answer applies only while permission
// is 'default', so it cannot overwrite a 'granted' or 'denied' that requestPermission has already
// stored.
constexpr std::string_view kTail = R"JS(';
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.talvir;
  // What the page's first screen draws with is asked for now, before the
  // document has even fetched its script: the answers come while that script
  // is fetched and parsed, instead of a round trip each after it has run.
  // The page's transport takes each pending reply once (take_early_answer).
  const early = {};
  if (handler) {
    for (const cmd of ['app_state', 'i18n_current_locale', 'i18n_supported_locales', 'i18n_dictionary']) {
      early[cmd] = handler.postMessage({ token, cmd, args: {} });
      early[cmd].catch(() => {});
    }
  }
  Object.defineProperty(window, '__TALVIR_IPC__', { value: { token, early }, writable: true, configurable: true });
  const call = (cmd, args) => {
    if (!handler) return Promise.reject('ipc unavailable');
    return handler.postMessage({ token, cmd, args: args || {} }).then((reply) => {
      const r = typeof reply === 'string' ? JSON.parse(reply) : reply;
      if (!r || r.ok !== true) throw r ? r.error : 'no reply';
      return r.value;
    });
  };
  // The page's notification object: shown by the program, permission asked
  // of the program.
  let permission = 'default';
  class Notification {
    constructor(title, options) {
      const o = options || {};
      this.title = String(title);
      this.body = o.body == null ? '' : String(o.body);
      this.onclick = null;
      this.onshow = null;
      this.onerror = null;
      this.onclose = null;
      call('plugin:notification|notify', { title: this.title, body: this.body }).catch(() => {});
    }
    static get permission() { return permission; }
    static requestPermission(callback) {
      const p = call('plugin:notification|request_permission').then(
        (state) => {
          permission = state === 'granted' || state === 'denied' ? state : 'default';
          return permission;
        },
        () => permission);
      if (typeof callback === 'function') p.then(callback);
      return p;
    }
    close() {}
    addEventListener() {}
    removeEventListener() {}
  }
  Object.defineProperty(window, 'Notification', { value: Notification, writable: true, configurable: true });
  call('plugin:notification|is_permission_granted').then((granted) => {
    if (granted === true && permission === 'default') permission = 'granted';
  }, () => {});
})();
)JS";

}  // namespace

// The token goes in unescaped, so it must hold no single quote, backslash or line break.
std::string bootstrap_script(std::string_view token) {
  std::string s;
  s.reserve(kHead.size() + token.size() + kTail.size());
  s.append(kHead).append(token).append(kTail);
  return s;
}

}  // namespace talvir::desktop::shell
