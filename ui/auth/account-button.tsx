import * as React from "react";
import { LogOutIcon, UserCircleIcon } from "lucide-react";
import { useShallow } from "zustand/react/shallow";
import { Button } from "@/primitives/button";
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuLabel,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
} from "@/primitives/dropdown-menu";
import { Tooltip, TooltipContent, TooltipTrigger } from "@/primitives/tooltip";
import { useAuthStore, type AuthProfile } from "@/state/auth-store";

// The sign-in dialog and its flow are loaded the first time the button is pressed.
const AuthDialog = React.lazy(() =>
  import("./auth-dialog").then((module) => ({ default: module.AuthDialog })),
);

/** The capital initial shown for a profile: of the name, else the e-mail, else "K". */
export function profileInitial(profile: Pick<AuthProfile, "name" | "email">): string {
  const source = profile.name.trim() || profile.email.trim() || "K";
  return source.charAt(0).toUpperCase();
}

export function profileLabel(profile: Pick<AuthProfile, "name" | "email">): string {
  return profile.name.trim() || profile.email.trim() || "Signed in";
}

/** The header's sign-in entry: a button while signed out, the profile's menu once signed in. */
export function AccountButton() {
  const { profile, status } = useAuthStore(
    useShallow((state) => ({ profile: state.profile, status: state.status })),
  );
  const [dialogOpen, setDialogOpen] = React.useState(false);
  const [dialogWanted, setDialogWanted] = React.useState(false);

  // The dialog stays mounted in both states, so it closes itself once the flow is ready.
  return (
    <>
      {profile ? (
        <ProfileMenu profile={profile} />
      ) : (
        <Tooltip>
          <TooltipTrigger asChild>
            <Button
              data-slot="account-button"
              size="icon"
              tone="glass"
              variant="ghost"
              aria-label="Authenticate Keldora"
              disabled={status === "creating" || status === "waiting"}
              onClick={() => {
                setDialogWanted(true);
                setDialogOpen(true);
              }}
              className="size-9 rounded-full"
            >
              <UserCircleIcon />
            </Button>
          </TooltipTrigger>
          <TooltipContent>Authenticate</TooltipContent>
        </Tooltip>
      )}
      {dialogWanted && (
        <React.Suspense fallback={null}>
          <AuthDialog open={dialogOpen} onOpenChange={setDialogOpen} />
        </React.Suspense>
      )}
    </>
  );
}

/** Signed in means the flow was loaded for the dialog; the import only finds it again. */
async function signOut(): Promise<void> {
  const { authFlow } = await import("./auth-flow-instance");
  await authFlow.signOut();
}

function ProfileMenu({ profile }: { profile: AuthProfile }) {
  const label = profileLabel(profile);
  return (
    <DropdownMenu>
      <Tooltip>
        <TooltipTrigger asChild>
          <DropdownMenuTrigger asChild>
            <Button
              data-slot="account-button"
              size="icon"
              variant="ghost"
              aria-label={label}
              className="size-9 rounded-full bg-primary/15 font-semibold text-primary-strong ring-1 ring-primary/25"
            >
              {profileInitial(profile)}
            </Button>
          </DropdownMenuTrigger>
        </TooltipTrigger>
        <TooltipContent>{label}</TooltipContent>
      </Tooltip>
      <DropdownMenuContent align="end" className="min-w-[220px]">
        <DropdownMenuLabel>Signed in as</DropdownMenuLabel>
        <DropdownMenuItem disabled>{profile.email || "Unknown user"}</DropdownMenuItem>
        <DropdownMenuSeparator />
        <DropdownMenuItem className="text-danger" onSelect={() => void signOut()}>
          <LogOutIcon />
          Sign out
        </DropdownMenuItem>
      </DropdownMenuContent>
    </DropdownMenu>
  );
}
