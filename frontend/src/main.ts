import "./style.css";
import { invoke, listen, openDialog, openExternal, transportKind } from "./bridge";

declare global {
  interface Window {
    __qb_bridge?: {
      invoke: typeof invoke;
      listen: typeof listen;
      openDialog: typeof openDialog;
      openExternal: typeof openExternal;
    };
  }
}

// Browser tests drive the back end through the page's own bridge; only the test bridge's
// transport exposes it.
if (transportKind() === "socket") {
  window.__qb_bridge = { invoke, listen, openDialog, openExternal };
}

const app = document.getElementById("app");
if (app) {
  const box = document.createElement("div");
  box.className = "placeholder";
  const title = document.createElement("h1");
  title.textContent = "QuillBeam";
  const status = document.createElement("p");
  status.id = "status";
  status.textContent = "Cargando...";
  box.append(title, status);
  app.replaceChildren(box);
  if (transportKind() === null) status.textContent = "Sin conexión con la aplicación";
  else status.textContent = "Conectado";
}
