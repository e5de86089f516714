window.addEventListener("load", async () => {
  document.getElementById("other").click();
  document.getElementById("same").click();
  document.getElementById("inner").click();
  // New windows need a gesture: the test clicks this button.
  document.getElementById("popup").addEventListener("click", async () => {
    for (const url of ["mailto:ayuda@example.org", "ftp://example.org/", "javascript:void(0)"]) {
      try {
        window.open(url, "_blank");
      } catch (e) {
        console.log("window.open refused", url);
      }
    }
    await qbReport("popup-clicked", 1);
  });
  const opened = await qbPost({ op: "open", url: "tel:+34600000000" });
  const refused = await qbPost({ op: "open", url: "file:///etc/passwd" });
  await qbReport("links", { opened, refused, location: window.location.href });
});
