import { createElement, useEffect, useReducer } from 'react';

// Views the first screen does not draw live in chunks of their own, which the
// page fetches from the program's scheme when one is first drawn: until then
// the page's script holds none of their code.
const loaders = [];

// A component that draws nothing until its module has come, then the module's
// export `name` with the same props; once a module is there, every later use
// draws it at once. A failed fetch is tried again by the next use.
export function deferred(load, name) {
  let view = null;
  let pending = null;
  const ready = () => {
    pending ??= load().then(
      (module) => {
        view = module[name];
      },
      (e) => {
        pending = null;
        throw e;
      },
    );
    return pending;
  };
  function Deferred(props) {
    const [, arrived] = useReducer((n) => n + 1, 0);
    useEffect(() => {
      if (view !== null) return;
      ready().then(arrived, (e) => console.error(`the view ${name} did not load`, e));
    }, []);
    return view === null ? null : createElement(view, props);
  }
  Deferred.displayName = `Deferred(${name})`;
  loaders.push(ready);
  return Deferred;
}

// Every deferred module fetched; the component tests draw with them there, as
// the page does from its second use of a view on.
export function load_deferred_views() {
  return Promise.all(loaders.map((ready) => ready()));
}
