// The one confirmation dialog of the screens, offered as a service: any screen
// below `ConfirmDialog` calls `useConfirm()` and awaits true (confirmed) or
// false. It is an alert dialog: focus starts on the cancel button, Escape and
// cancel answer false, a click outside is ignored. Only one question is open
// at a time; a second `confirm` while one is open answers the first false.
// When it closes, focus goes where the caller's `returnFocus` says (given the
// answer), else back to what had it before; a caller whose opener is gone (a
// closed menu's item) names the element that should take the focus instead.
import { AlertDialog } from "radix-ui";
import { createContext, type ReactNode, useCallback, useContext, useRef, useState } from "react";

export interface ConfirmOptions {
  title: string;
  body?: string;
  confirmLabel?: string;
  cancelLabel?: string;
  danger?: boolean;
  /** Where focus goes once the dialog has closed, given the answer; none: the default. */
  returnFocus?: (confirmed: boolean) => HTMLElement | null | undefined;
}

export type Confirm = (options: ConfirmOptions) => Promise<boolean>;

const ConfirmContext = createContext<Confirm | undefined>(undefined);

/** The `confirm` operation of the surrounding `ConfirmDialog`. */
export function useConfirm(): Confirm {
  const confirm = useContext(ConfirmContext);
  if (!confirm) throw new Error("useConfirm needs a surrounding ConfirmDialog");
  return confirm;
}

interface OpenQuestion {
  options: ConfirmOptions;
  resolve: (answer: boolean) => void;
}

export function ConfirmDialog({ children }: { children: ReactNode }) {
  const [question, setQuestion] = useState<OpenQuestion | undefined>(undefined);
  const open = useRef<OpenQuestion | undefined>(undefined);

  const confirm = useCallback<Confirm>(
    (options) =>
      new Promise<boolean>((resolve) => {
        const earlier = open.current;
        const next = { options, resolve };
        open.current = next;
        setQuestion(next);
        earlier?.resolve(false);
      }),
    [],
  );

  // The closed question and its answer, for the focus hand-back after closing.
  const closed = useRef<{ options: ConfirmOptions; answer: boolean } | undefined>(undefined);

  const answer = useCallback((value: boolean) => {
    const current = open.current;
    if (!current) return;
    closed.current = { options: current.options, answer: value };
    open.current = undefined;
    setQuestion(undefined);
    current.resolve(value);
  }, []);

  const options = question?.options;
  const okClass = options?.danger ? "confirm-btn confirm-ok danger" : "confirm-btn confirm-ok";

  return (
    <ConfirmContext.Provider value={confirm}>
      {children}
      <AlertDialog.Root
        open={question !== undefined}
        onOpenChange={(isOpen) => {
          if (!isOpen) answer(false);
        }}
      >
        <AlertDialog.Portal>
          <AlertDialog.Overlay className="confirm-overlay" />
          <AlertDialog.Content
            className="confirm-content"
            onCloseAutoFocus={(event) => {
              const last = closed.current;
              const target = last?.options.returnFocus?.(last.answer);
              if (target?.isConnected) {
                event.preventDefault();
                target.focus();
              }
            }}
            {...(options?.body ? {} : { "aria-describedby": undefined })}
          >
            <AlertDialog.Title className="confirm-title">{options?.title}</AlertDialog.Title>
            {options?.body ? (
              <AlertDialog.Description className="confirm-body">
                {options.body}
              </AlertDialog.Description>
            ) : null}
            <div className="confirm-actions">
              <AlertDialog.Cancel className="confirm-btn confirm-cancel">
                {options?.cancelLabel ?? "Cancel"}
              </AlertDialog.Cancel>
              <AlertDialog.Action className={okClass} onClick={() => answer(true)}>
                {options?.confirmLabel ?? "Confirm"}
              </AlertDialog.Action>
            </div>
          </AlertDialog.Content>
        </AlertDialog.Portal>
      </AlertDialog.Root>
    </ConfirmContext.Provider>
  );
}
