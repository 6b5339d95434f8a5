// The page's service worker: everything is asked of the host first, so a
// new release shows at once; when the host cannot be reached, the copy the
// page keeps in its cache ("lumova") answers, and the demo plays offline.
self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', e => e.waitUntil(self.clients.claim()));
self.addEventListener('fetch', e => {
  if (e.request.method !== 'GET') return;
  e.respondWith(fetch(e.request).catch(() => caches.open('lumova')
    .then(c => c.match(e.request, { ignoreSearch: true }))
    .then(r => r || Response.error())));
});
