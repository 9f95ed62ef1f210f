// The add-on's page: its button pings the daemon and shows the reply, or why
// there was none.
document.getElementById('ping').addEventListener('click', async () => {
  const answer = document.getElementById('answer');
  try {
    answer.textContent = JSON.stringify(await ask({ op: 'ping', id: 1 }));
  } catch (error) {
    answer.textContent = 'no reply: ' + error.message;
  }
});
