import type { ReactNode } from 'react';
import { DocumentsIcon, ScreenCheckIcon, WaveIcon } from '../components/icons';
import { textFor } from '../text/text';

function Item({ icon, title, body }: { icon: ReactNode; title: string; body: string }) {
  return (
    <li>
      <span className="onboarding-icon">{icon}</span>
      <span>
        <strong>{title}</strong>
        <span>{body}</span>
      </span>
    </li>
  );
}

export function Onboarding({ onContinue }: { onContinue: () => void }) {
  return (
    <section className="onboarding">
      <h2>{textFor('onboarding.title')}</h2>
      <ul>
        <Item icon={<WaveIcon />} title={textFor('onboarding.auto.title')} body={textFor('onboarding.auto.body')} />
        <Item
          icon={<DocumentsIcon />}
          title={textFor('onboarding.original.title')}
          body={textFor('onboarding.original.body')}
        />
        <Item
          icon={<ScreenCheckIcon />}
          title={textFor('onboarding.local.title')}
          body={textFor('onboarding.local.body')}
        />
      </ul>
      <div className="onboarding-foot">
        <button type="button" className="go" onClick={onContinue}>
          {textFor('onboarding.continue')}
        </button>
      </div>
    </section>
  );
}
