// Bridge to the back end, taken once from the shell's page-side object.
const bridge = window.__QUORVANE__ || {};
export const invoke =
  typeof bridge.invoke === 'function'
    ? bridge.invoke.bind(bridge)
    : () => Promise.reject('command bridge unavailable');
export const listen =
  typeof bridge.listen === 'function'
    ? bridge.listen.bind(bridge)
    : () => Promise.reject('event bridge unavailable');
