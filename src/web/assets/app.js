// Placeholder until the file manager's script is built: it only shows who is
// signed in (from api/me) and makes the "Log out" button work.
'use strict';
(function () {
  const base = document.body.dataset.base || '';
  const who = document.getElementById('who');
  const view = document.getElementById('view');
  fetch(base + '/api/me', { credentials: 'same-origin' })
    .then((r) => (r.status === 401 ? location.reload() : r.json()))
    .then((me) => {
      if (!me) return;
      who.textContent = me.user;
      view.textContent = 'Signed in as ' + me.user + '. The file manager is not installed in this build.';
      document.getElementById('logout').addEventListener('click', () => {
        fetch(base + '/logout', { method: 'POST', headers: { 'X-CSRF-Token': me.csrf } })
          .then(() => location.reload());
      });
    });
})();
