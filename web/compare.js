// SPDX-License-Identifier: MIT
// The comparison view, dialog#compare: a result's picture before and after
// in one frame, in the same box at one scale, the before left of the split
// and the after right of it. The zoom buttons set the scale (fit: the whole
// picture inside the frame; 1, 2, 4: that many CSS pixels an image pixel,
// crisp); dragging the picture moves it, leaving the split where it is;
// Escape closes (the dialog's own behaviour). Animated pictures play in
// both halves, as any <img> plays them.
'use strict';

class Comparison {
  constructor(dialog) {
    this.dialog = dialog;
    this.frame = dialog.querySelector('.frame');
    this.stage = dialog.querySelector('.stage');
    this.before = dialog.querySelector('.compare-before');
    this.after = dialog.querySelector('.compare-after');
    this.divider = dialog.querySelector('.divider');
    this.split = dialog.querySelector('input.split');
    this.zoomButtons = [...dialog.querySelectorAll('button[data-zoom]')];
    this.width = 1;
    this.height = 1;
    this.zoom = 'fit';
    this.scale = 1;
    this.x = 0;  // the picture's top left corner in the frame, CSS pixels
    this.y = 0;
    this.drag = null;

    this.split.addEventListener('input', () => this.showSplit());
    for (const button of this.zoomButtons) {
      button.addEventListener('click', () => this.setZoom(button.dataset.zoom));
    }
    dialog.querySelector('.close').addEventListener('click', () => dialog.close());
    this.frame.addEventListener('pointerdown', (event) => this.startDrag(event));
    this.frame.addEventListener('pointermove', (event) => this.moveDrag(event));
    for (const name of ['pointerup', 'pointercancel']) {
      this.frame.addEventListener(name, () => { this.drag = null; });
    }
    // Dragging a picture would otherwise drag its image out of the page.
    this.frame.addEventListener('dragstart', (event) => event.preventDefault());
    window.addEventListener('resize', () => {
      if (this.dialog.open) this.setZoom(this.zoom);
    });
  }

  // Shows {name, beforeUrl, afterUrl, width, height}: the whole picture,
  // split in the middle.
  open(picture) {
    this.dialog.querySelector('#compare-title').textContent = picture.name;
    this.before.src = picture.beforeUrl;
    this.before.alt = `Before: ${picture.name}`;
    this.after.src = picture.afterUrl;
    this.after.alt = `After: ${picture.name}`;
    this.width = Math.max(1, picture.width);
    this.height = Math.max(1, picture.height);
    this.split.value = '50';
    this.showSplit();
    this.dialog.showModal();
    this.setZoom('fit');
    this.split.focus();
  }

  showSplit() {
    const percent = Number(this.split.value);
    this.after.style.clipPath = `inset(0 0 0 ${percent}%)`;
    this.divider.style.left = `${percent}%`;
  }

  fitScale() {
    return Math.min(this.frame.clientWidth / this.width,
                    this.frame.clientHeight / this.height);
  }

  centre() {
    this.x = (this.frame.clientWidth - this.width * this.scale) / 2;
    this.y = (this.frame.clientHeight - this.height * this.scale) / 2;
  }

  // The new scale keeps the image point at the frame's centre in place.
  setZoom(zoom) {
    const scale = zoom === 'fit' ? this.fitScale() : Number(zoom);
    const cx = this.frame.clientWidth / 2, cy = this.frame.clientHeight / 2;
    this.x = cx - (cx - this.x) * scale / this.scale;
    this.y = cy - (cy - this.y) * scale / this.scale;
    this.zoom = zoom;
    this.scale = scale;
    if (zoom === 'fit') this.centre();
    for (const button of this.zoomButtons) {
      button.setAttribute('aria-pressed', String(button.dataset.zoom === zoom));
    }
    this.stage.classList.toggle('crisp', scale >= 1);
    this.layout();
  }

  // Keeps a picture larger than the frame covering it, and a smaller one
  // centred.
  clamp(position, size, room) {
    if (size <= room) return (room - size) / 2;
    return Math.min(0, Math.max(room - size, position));
  }

  layout() {
    const w = this.width * this.scale, h = this.height * this.scale;
    this.x = this.clamp(this.x, w, this.frame.clientWidth);
    this.y = this.clamp(this.y, h, this.frame.clientHeight);
    this.stage.style.width = `${w}px`;
    this.stage.style.height = `${h}px`;
    this.stage.style.transform = `translate(${this.x}px, ${this.y}px)`;
  }

  startDrag(event) {
    if (event.button !== 0) return;
    event.preventDefault();
    this.frame.setPointerCapture(event.pointerId);
    this.drag = {x: event.clientX, y: event.clientY};
  }

  moveDrag(event) {
    if (!this.drag) return;
    this.x += event.clientX - this.drag.x;
    this.y += event.clientY - this.drag.y;
    this.drag = {x: event.clientX, y: event.clientY};
    this.layout();
  }
}
