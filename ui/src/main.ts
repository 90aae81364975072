import "./styles/placeholder.css";
// Until the shell lands, the page shows the desktop bridge at work.
type Bridge = {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (event: { payload: unknown }) => void): Promise<() => Promise<void>>;
};
const bridge = (window as unknown as { kestrelbloom?: Bridge }).kestrelbloom;

function row(list: HTMLElement, label: string, value: string, failed = false) {
  const term = document.createElement("dt");
  term.textContent = label;
  const detail = document.createElement("dd");
  detail.textContent = value;
  if (failed) detail.className = "error";
  list.append(term, detail);
  return detail;
}

async function main() {
  const root = document.getElementById("app")!;
  const card = document.createElement("main");
  const heading = document.createElement("h1");
  heading.textContent = "Kestrelbloom Manager";
  const list = document.createElement("dl");
  card.append(heading, list);
  root.append(card);

  if (!bridge) {
    row(list, "Window", "Open the Kestrelbloom desktop manager: this page works only inside the Kestrelbloom app.");
    return;
  }
  try {
    row(list, "Version", String(await bridge.invoke("plugin:app|version")));
  } catch (error) {
    row(list, "Version", String(error), true);
  }
  try {
    const greeting = await bridge.invoke("greet", { name: "Kestrelbloom" });
    row(list, "Host", String(greeting));
    console.info(`greet answered: ${greeting}`);
  } catch (error) {
    row(list, "Host", String(error), true);
    console.info(`greet failed: ${error}`);
  }
  const link = row(list, "Link", "none");
  const show = (urls: unknown) => {
    if (Array.isArray(urls) && urls.length > 0) {
      link.textContent = urls[urls.length - 1];
      console.info(`deep link: ${urls[urls.length - 1]}`);
    }
  };
  await bridge.listen("deep-link://new-url", (event) => show(event.payload));
  show(await bridge.invoke("plugin:deep-link|get_current"));
}

void main();
