export const message = 'fixture module';
document.querySelector('#app').textContent = message;
if (import.meta.hot) import.meta.hot.accept();
