import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { Root } from './Root';
import { setLanguage } from './text/text';
import './styles.css';

// Settled before anything renders; inside the shell the system's answer may
// still change it once, before the first render.
setLanguage(typeof navigator !== 'undefined' ? navigator.language : null);

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <Root />
  </StrictMode>,
);
