// Kelp relays /vite-server/ to this dev server. Kelp expects it on its own
// port plus one (3001 beside the default 3000) and on the host Kelp listens on.
export default {
  root: 'public',
  base: '/vite-server/',
  server: { host: '127.0.0.1', port: 3001, strictPort: true },
};
