import { useEffect } from 'react';
import { confirmWarning, invoke, listen, type DragPayload } from '../bridge';
import { textFor } from '../text/text';
import type { MainStore } from './state';

const ignore = () => {};

/** A drop within this long after a drag of the page's own ended came from the page. */
const INSIDE_DRAG_GRACE_MS = 1000;

/**
 * The screen's start-up calls (none waits for another) and its listeners for
 * the shell's events, for as long as the screen is mounted.
 */
export function useStartup(store: MainStore, addFiles: (paths: readonly unknown[]) => void): void {
  useEffect(() => {
    let alive = true;
    const set: MainStore['set'] = (patch) => {
      if (alive) store.set(patch);
    };

    invoke('engine_ready').then(
      (ready) => set({ engineReady: ready === true }),
      () => set({ engineReady: false }),
    );
    invoke('is_sandboxed').then((sandboxed) => set({ sandboxed: sandboxed === true }), ignore);
    invoke('engine_installed').then((installed) => set({ firstRun: !installed }), ignore);
    invoke('prewarm_engine')
      .catch(() => set({ engineReady: false }))
      .finally(() => set({ prewarming: false }));

    const takePendingOpen = () => {
      invoke('take_pending_open').then((paths) => {
        if (alive && Array.isArray(paths) && paths.length > 0) addFiles(paths);
      }, ignore);
    };

    // Drags that start inside the page reach the shell too; their drop must not
    // read as a failed drop from outside.
    let insideDrag = false;
    let lastDragEnd = 0;
    const onDragStart = () => {
      insideDrag = true;
    };
    const onDragEnd = () => {
      insideDrag = false;
      lastDragEnd = performance.now();
    };
    // Files dropped on the page arrive through the shell; the web view must not
    // open them itself.
    const keepDrop = (event: DragEvent) => event.preventDefault();

    const onDrop = (payload: DragPayload | null) => {
      set({ dragOver: false });
      const fromInside = insideDrag || (lastDragEnd > 0 && performance.now() - lastDragEnd < INSIDE_DRAG_GRACE_MS);
      insideDrag = false;
      lastDragEnd = 0;
      const paths = Array.isArray(payload?.paths) ? payload.paths : [];
      if (paths.length > 0) addFiles(paths);
      else if (!fromInside && store.get().errorMessage === null) set({ errorMessage: textFor('err.dropNoFile') });
    };

    let quitOpen = false;
    const onQuitRequested = () => {
      if (quitOpen) return;
      quitOpen = true;
      confirmWarning({
        title: textFor('quit.title'),
        message: textFor('quit.body'),
        okLabel: textFor('quit.ok'),
        cancelLabel: textFor('quit.stay'),
      })
        .then((confirmed) => (confirmed ? invoke('quit_app') : null))
        .catch(ignore)
        .finally(() => {
          quitOpen = false;
        });
    };

    document.addEventListener('dragstart', onDragStart);
    document.addEventListener('dragend', onDragEnd);
    document.addEventListener('dragover', keepDrop);
    document.addEventListener('drop', keepDrop);
    const unlisten = [
      listen('drag-enter', () => set({ dragOver: true })),
      listen('drag-over', () => set({ dragOver: true })),
      listen('drag-leave', () => set({ dragOver: false })),
      listen('drag-drop', onDrop),
      listen('open-file', takePendingOpen),
      listen('quit-requested', onQuitRequested),
      listen('app-update', (update) => {
        if (update?.status === 'ready') set({ updateVersion: update.version ?? '' });
      }),
    ];
    takePendingOpen();

    return () => {
      alive = false;
      for (const off of unlisten) off();
      document.removeEventListener('dragstart', onDragStart);
      document.removeEventListener('dragend', onDragEnd);
      document.removeEventListener('dragover', keepDrop);
      document.removeEventListener('drop', keepDrop);
    };
  }, [store, addFiles]);
}
