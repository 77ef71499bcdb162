// Default theme behaviour; no dependencies. Every piece is optional: the
// pages work without it.
(function () {
  "use strict";

  function reducedMotion() {
    return window.matchMedia && window.matchMedia("(prefers-reduced-motion: reduce)").matches;
  }

  function setupToc() {
    var links = document.querySelectorAll(".toc a[href^='#']");
    Array.prototype.forEach.call(links, function (link) {
      link.addEventListener("click", function (event) {
        var id = decodeURIComponent(link.getAttribute("href").slice(1));
        var target = document.getElementById(id);
        if (!target) return;
        event.preventDefault();
        target.scrollIntoView({ behavior: reducedMotion() ? "auto" : "smooth", block: "start" });
        if (window.history && window.history.replaceState) {
          window.history.replaceState(null, "", "#" + encodeURIComponent(id));
        }
      });
    });
  }

  function setupCopyButtons() {
    if (!navigator.clipboard) return;
    var blocks = document.querySelectorAll(".prose pre");
    Array.prototype.forEach.call(blocks, function (pre) {
      var button = document.createElement("button");
      button.type = "button";
      button.className = "code-copy";
      button.textContent = "Copy";
      button.addEventListener("click", function () {
        var code = pre.querySelector("code");
        var text = (code || pre).innerText;
        navigator.clipboard.writeText(text).then(function () {
          button.textContent = "Copied!";
          window.setTimeout(function () { button.textContent = "Copy"; }, 1800);
        });
      });
      pre.appendChild(button);
    });
  }

  function setupImageOverlay() {
    var images = document.querySelectorAll(".prose img");
    Array.prototype.forEach.call(images, function (img) {
      if (img.closest("a")) return;
      img.classList.add("is-zoomable");
      img.addEventListener("click", function () {
        var overlay = document.createElement("div");
        overlay.className = "image-overlay";
        overlay.setAttribute("role", "dialog");
        overlay.setAttribute("aria-modal", "true");
        var big = document.createElement("img");
        big.src = img.currentSrc || img.src;
        big.alt = img.alt || "";
        overlay.appendChild(big);
        function close() {
          overlay.remove();
          document.removeEventListener("keydown", onKey);
        }
        function onKey(event) {
          if (event.key === "Escape") close();
        }
        overlay.addEventListener("click", close);
        document.addEventListener("keydown", onKey);
        document.body.appendChild(overlay);
      });
    });
  }

  function setupExternalLinks() {
    var links = document.querySelectorAll(".prose a[href]");
    Array.prototype.forEach.call(links, function (link) {
      if (link.hasAttribute("rel")) return;
      var url;
      try {
        url = new URL(link.getAttribute("href"), window.location.href);
      } catch (e) {
        return;
      }
      if ((url.protocol === "http:" || url.protocol === "https:") && url.origin !== window.location.origin) {
        link.setAttribute("rel", "noopener noreferrer");
      }
    });
  }

  function setupMenu() {
    var toggle = document.getElementById("mobile-nav-toggle");
    var nav = document.getElementById("site-nav-links");
    if (!toggle || !nav) return;
    toggle.addEventListener("click", function () {
      var open = nav.classList.toggle("is-open");
      toggle.setAttribute("aria-expanded", open ? "true" : "false");
    });
    document.addEventListener("keydown", function (event) {
      if (event.key === "Escape" && nav.classList.contains("is-open")) {
        nav.classList.remove("is-open");
        toggle.setAttribute("aria-expanded", "false");
        toggle.focus();
      }
    });
  }

  document.addEventListener("DOMContentLoaded", function () {
    setupToc();
    setupCopyButtons();
    setupImageOverlay();
    setupExternalLinks();
    setupMenu();
  });
})();
