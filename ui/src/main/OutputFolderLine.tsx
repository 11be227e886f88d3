import { baseName } from '../paths';
import { LinkButton } from '../components/LinkButton';
import { textFor } from '../text/text';

interface Props {
  folder: string;
  sandboxed: boolean;
  onChange: () => void;
  onBeside: () => void;
}

/** Where the results go, with the ways to change it. */
export function OutputFolderLine({ folder, sandboxed, onChange, onBeside }: Props) {
  return (
    <p className="outdir">
      {textFor('out.savesTo')}:{' '}
      <span className="outdir-name" title={folder}>
        {baseName(folder)}
      </span>
      {' · '}
      <LinkButton onClick={onChange}>{textFor('out.change')}</LinkButton>
      {!sandboxed && (
        <>
          {' · '}
          <LinkButton onClick={onBeside}>{textFor('out.beside')}</LinkButton>
        </>
      )}
    </p>
  );
}
