// Shared by the test pages: results go back to the test through the test app's "report" command.
window.settle = (promise) =>
  promise.then(
    (value) => ({ ok: true, value }),
    (error) => ({ ok: false, error }),
  );
window.report = (kind, data) => shell.invoke("report", { kind, page: location.pathname, data });
