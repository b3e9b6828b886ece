// Top-level screen. Until the start sequence lands it shows the opening state.
export function App() {
  return (
    <main className="app-loading" aria-busy="true">
      <p>Opening Lumenary…</p>
    </main>
  );
}
