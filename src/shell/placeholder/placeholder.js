// Proves the bridge end to end: one command round trip and event delivery.
const bridge = window.__KELDORA_BRIDGE__;
const state = document.getElementById('bridge-state');
const projects = document.getElementById('projects');
const lastEvent = document.getElementById('last-event');

function show(element, text, kind) {
  element.textContent = text;
  element.className = kind ?? '';
}

if (!bridge) {
  show(state, 'Not inside Keldora: no bridge on this page.', 'error');
} else {
  for (const name of ['service-log', 'service-status', 'pty-output', 'pty-exit']) {
    bridge.listen(name, (payload) => {
      lastEvent.textContent = `${name} ${JSON.stringify(payload)}`;
    });
  }
  try {
    const options = await bridge.invoke('get_project_options');
    show(state, `Connected: ${options.length} project(s).`, 'ok');
    for (const option of options) {
      const item = document.createElement('li');
      item.textContent = `${option.project.name} — ${option.project.services.length} services`;
      projects.append(item);
    }
  } catch (error) {
    show(state, `get_project_options failed: ${error}`, 'error');
  }
}
