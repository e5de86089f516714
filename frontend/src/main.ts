import "./style.css";
import { mount } from "svelte";
import App from "./App.svelte";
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

const target = document.getElementById("app");
if (target) mount(App, { target });
