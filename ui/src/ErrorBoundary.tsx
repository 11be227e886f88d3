import { Component, type ErrorInfo, type ReactNode } from 'react';

interface State {
  failed: boolean;
}

/**
 * After any render failure below it, shows the fatal screen until the page is
 * loaded again. Its lines are fixed, in both languages, so it needs nothing
 * that might itself have failed.
 */
export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { failed: false };

  static getDerivedStateFromError(): State {
    return { failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error('Tessmaril UI failed', error, info.componentStack);
  }

  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <main className="fatal" role="alert">
        <h1>Tessmaril</h1>
        <p>Gränssnittet kunde inte starta. Stäng appen och öppna den igen.</p>
        <p className="fatal-en">The interface could not start. Quit the app and open it again.</p>
      </main>
    );
  }
}
