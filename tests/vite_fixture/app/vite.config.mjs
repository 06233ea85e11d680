// The dev server the proxy tests run; the port comes from the command line.
export default {
  base: '/vite-server/',
  appType: 'mpa',
  clearScreen: false,
  logLevel: 'warn',
  server: { host: '127.0.0.1', strictPort: true },
  optimizeDeps: { noDiscovery: true, include: [] },
  plugins: [
    {
      name: 'echo',
      // Answers with what arrived, so the tests can see what the proxy sent.
      configureServer(server) {
        server.middlewares.use((req, res, next) => {
          if (!req.url.startsWith('/vite-server/__echo')) return next();
          let body = '';
          req.on('data', (chunk) => (body += chunk));
          req.on('end', () => {
            res.setHeader('content-type', 'application/json');
            res.end(JSON.stringify({ method: req.method, url: req.url, headers: req.headers, body }));
          });
        });
      },
    },
  ],
};
